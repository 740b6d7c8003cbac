// A page that holds the client's API module and nothing else, so the browser
// tests can call every method from a real page on the core's origin.
import { api, openGlobalStream, openSessionStream } from "../../src/api";
import { currentConnection } from "../../src/connection";
import { errorText, requestJson } from "../../src/request";

Object.assign(window, { brelk: { api, openGlobalStream, openSessionStream, currentConnection, errorText, requestJson } });
document.title = "ready";
