// Fixed values of the page scripts.

export const APP_NAME = 'MURN';
export const APP_VERSION = '0.1.0';

// Where OpenRouter sells credits; named in the out-of-credits sentence.
export const creditsSite = 'openrouter.ai/settings/credits';
