// Health, readiness and the dashboard service's state, read from the node's
// own management API.
(function () {
  'use strict';
  var pages = { dashboard: 'Dashboard', queues: 'Queues', pubsub: 'Pub/Sub', cqrs: 'Commands and queries',
    topology: 'Topology', nodes: 'Nodes', build: 'Build' };
  var first = location.pathname.split('/')[1] || 'dashboard';
  document.getElementById('page').textContent = pages[first] || 'Dashboard';

  function show(id, text, ok) {
    var el = document.getElementById(id);
    el.textContent = text;
    el.className = ok ? 'ok' : 'bad';
  }

  function refresh() {
    fetch('/health').then(function (r) {
      return r.text().then(function (t) { show('health', t, r.ok); });
    }).catch(function () { show('health', 'unreachable', false); });
    fetch('/ready').then(function (r) { return r.json(); }).then(function (h) {
      show('ready', h.is_ready ? 'ready' : 'not ready', h.is_ready);
      show('role', h.current_leadership_role, true);
    }).catch(function () { show('ready', 'unreachable', false); show('role', '', false); });
    fetch('/api/snapshot').then(function (r) { return r.json(); }).then(function (e) {
      show('dashboard', e.error ? e.error_string : 'ready', !e.error);
    }).catch(function () { show('dashboard', 'unreachable', false); });
  }

  refresh();
  setInterval(refresh, 5000);
})();
