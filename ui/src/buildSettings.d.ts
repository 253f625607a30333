// Values the build writes into the bundle (see vite.config.ts).
declare const __QUOR_DEFAULT_APP_TOKEN__: string;
declare const __QUOR_CODE_HOSTING_API_ORIGIN__: string;
declare const __QUOR_WHEP_ENDPOINT__: string;
