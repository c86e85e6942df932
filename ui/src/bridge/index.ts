export * from "./types";
export * from "./commands";
export * from "./events";
export * from "./page";
export { setTransport, type Transport, type Channel } from "./transport";
