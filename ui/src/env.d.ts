/// <reference types="vite/client" />
declare const __KLD_VERSION__: string;
