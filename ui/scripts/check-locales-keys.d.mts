export interface PassThrough {
  file: string;
  argument: string;
  why: string;
}
export function readKeys(root: string, passThrough?: readonly PassThrough[]): { keys: Map<string, string>; errors: string[]; wrappers: string[] };
