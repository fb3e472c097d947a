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
export function readKeys(root: string, passThrough?: readonly PassThrough[], notShown?: readonly NotShown[]): { keys: Map<string, string>; errors: string[]; rewrites: Map<string, string>; wrappers: string[] };
