// Pictures shown from bytes the page holds, as data URLs: every Blob made, its object URL
// revoked or not, leaves WebKit's network process a few KiB bigger for good.

// The engine's own encoder where it has one (WebKit does): no Latin-1 copy of every picture.
function base64(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (native) return native.call(bytes);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export const dataUrl = (type: string, bytes: Uint8Array): string => `data:${type};base64,${base64(bytes)}`;
