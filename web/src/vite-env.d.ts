/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Origin of the sync server this build is made for (the program holds the same value). */
  readonly VITE_SERVER_ORIGIN?: string;
  /** Origin of the web dashboard this build opens. */
  readonly VITE_DASHBOARD_ORIGIN?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
