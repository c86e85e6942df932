// Pictures shown from bytes the page holds. A data URL is a string the page's collector weighs
// at its size; a Blob and its object URL hold bytes the collector does not see, which wait
// for a collection the page gives it little reason to run.

// The engine's own encoder where it has one (WebKit does): no Latin-1 copy of every picture.
export function base64(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (native) return native.call(bytes);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export const dataUrl = (type: string, bytes: Uint8Array): string => `data:${type};base64,${base64(bytes)}`;
