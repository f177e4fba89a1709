// Injected at document start into our own page only: the page's way to call
// native commands and to hear native events.
(() => {
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wendrel;
  if (!channel) return;

  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };

  const invoke = (cmd, args) => {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = { cmd: String(cmd), bytes: toBase64(view) };
      } else {
        message = { cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) };
      }
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  };

  // Events are broadcast by the shell; listeners live here, in the page.
  const handlers = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    const id = nextId++;
    handlers.set(id, { event: String(event), handler });
    return Promise.resolve(() => { handlers.delete(id); });
  };
  const dispatch = (event, payloadText) => {
    let payload;
    try { payload = JSON.parse(payloadText); } catch { return; }
    for (const [id, entry] of [...handlers]) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };

  Object.defineProperty(window, '__WENDREL__', {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false,
    configurable: false,
  });
})();
