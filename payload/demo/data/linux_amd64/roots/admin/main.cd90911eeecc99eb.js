(()=>{"use strict";
const root=document.querySelector("qv-admin-app");
fetch("assets/i18n/en.json").then(r=>r.ok?r.json():{}).catch(()=>({})).then(t=>{
  root.textContent=(t.title||"Quorvane Admin")+" (demo)";
});
})();
