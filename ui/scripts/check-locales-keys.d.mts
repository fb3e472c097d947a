export interface PassThrough {
  file: string;
  argument: string;
  why: string;
}
export interface NotShown {
  file: string;
  text: string;
  why: string;
}
export interface AsWritten {
  file: string;
  text?: string;
  why: string;
}
export function readKeys(
  root: string,
  passThrough?: readonly PassThrough[],
  notShown?: readonly NotShown[],
  asWritten?: readonly AsWritten[],
  sameAsKey?: readonly string[],
): { keys: Map<string, string>; errors: string[]; rewrites: Map<string, string>; literals: Map<string, string>; wrappers: string[] };
