export function layoutFaults(target: string | readonly [string, string | null]): string[];
