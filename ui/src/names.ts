// A camera name as the views show it. The two override characters (U+202D, U+202E) are the
// only direction marks that draw letters against their own direction: with them "\u202Eevil"
// reads "live". They are left out; the views isolate what remains, so the other marks order
// the name's own runs and nothing around it.
export const shownName = (name: string): string => name.replace(/[\u202D\u202E]/g, "");
