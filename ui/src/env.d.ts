declare const __KLD_VERSION__: string;
