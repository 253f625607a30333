// Values the build writes into the bundle (see vite.config.ts).
declare const __QUOR_DEFAULT_APP_TOKEN__: string;
