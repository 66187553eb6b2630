(()=>{"use strict";var e={};globalThis.qvRuntime=e;})();
