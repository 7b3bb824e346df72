// The application's version, shown in the About and Updates sections.
export const APP_VERSION = '0.70.0';
