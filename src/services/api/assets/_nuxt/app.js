// The node's dashboard pages, read from its own management API: the status
// strip on every page; the cluster view (cards, hosts, channels, a channel's
// chart) kept live by the view feed; the queue, pub/sub and commands and
// queries pages on the dashboard actions and their feeds.
(function () {
  'use strict';
  var pages = { dashboard: 'Dashboard', queues: 'Queues', pubsub: 'Pub/Sub', cqrs: 'Commands and queries',
    topology: 'Topology', nodes: 'Nodes', build: 'Build' };
  var first = location.pathname.split('/')[1] || 'dashboard';
  if (!pages[first]) first = 'dashboard';
  document.getElementById('page').textContent = pages[first];
  var main = document.querySelector('main');
  var wsBase = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host;

  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') e.textContent = attrs[k];
      else if (k.slice(0, 2) === 'on') e.addEventListener(k.slice(2), attrs[k]);
      else e.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { e.appendChild(c); });
    return e;
  }
  function section(title, children) {
    var s = el('section', {}, [el('h3', { text: title })].concat(children));
    main.appendChild(s);
    return s;
  }
  function show(id, text, ok) {
    var e = document.getElementById(id);
    e.textContent = text;
    e.className = ok ? 'ok' : 'bad';
  }
  function text(v) { return typeof v === 'string' ? v : JSON.stringify(v); }

  // One dashboard action: resolves the envelope's data, rejects its error.
  function act(type, data) {
    return fetch('/api/request', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ type: type, data: data }) }).then(function (r) { return r.json(); }).then(function (e) {
      if (e.error) throw new Error(e.error_string);
      return e.data;
    });
  }

  // ---- status strip ----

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

  // ---- cluster view ----

  var families = [['queues', 'Queues'], ['pubsub', 'Pub/Sub'], ['commandsQueries', 'Commands and queries']];

  function cards(view, box) {
    box.innerHTML = '';
    [['channels', 'Channels'], ['incoming', 'Incoming'], ['outgoing', 'Outgoing'], ['clients', 'Clients']]
      .forEach(function (c) {
        var card = view.statsCards && view.statsCards[c[0]];
        if (!card) return;
        var rows = [el('div', { class: 'card-title', text: c[1] }),
          el('div', { class: 'card-value', text: card.primaryItemCaption + ' ' + card.primaryItemValue })];
        if (card.secondaryItemCaption)
          rows.push(el('div', { text: card.secondaryItemCaption + ' ' + card.secondaryItemValue }));
        ['queues', 'pubsub', 'commandsQueries'].forEach(function (f) {
          var s = card[f];
          if (s) rows.push(el('div', { class: 'card-part', text: s.title + ' ' + s.caption + ' ' + s.value }));
        });
        box.appendChild(el('div', { class: 'card', 'data-card': c[0] }, rows));
      });
  }

  function hosts(view, body) {
    body.innerHTML = '';
    (view.hostsInfo || []).forEach(function (h) {
      body.appendChild(el('tr', { 'data-host': h.host }, [h.host, h.status, h.role, h.version, h.uptime,
        h.memoryUsed, String(h.cpuUtilization) + '%', String(h.activeClients), h.lastUpdate].map(function (v) {
        return el('td', { text: v });
      })));
    });
  }

  var selected = null;  // the channel key whose chart is shown

  function channels(view, body) {
    body.innerHTML = '';
    families.forEach(function (f) {
      ((view[f[0]] || {}).channelsList || []).forEach(function (c) {
        var key = c.type + '/' + c.name;
        var row = el('tr', { 'data-key': key, class: key === selected ? 'selected' : '',
          onclick: function () { selected = key; chart(); } }, [
          el('td', { text: c.type }), el('td', { class: 'name', text: c.name }),
          el('td', { class: 'in-messages', text: String(c.incoming.messages) }),
          el('td', { class: 'out-messages', text: String(c.outgoing.messages) }),
          el('td', { class: 'waiting', text: String(c.outgoing.waiting) }),
          el('td', { text: String(c.total.clients) }), el('td', { text: c.lastActivityHuman })]);
        body.appendChild(row);
      });
    });
  }

  // A chart as SVG: one polyline per series over the bucket labels.
  function drawChart(box, charts) {
    var w = 600, h = 160, pad = 24;
    var series = [['incomingMessages', '#1f6feb'], ['outgoingMessages', '#11803b']];
    var n = Math.max(1, charts.incomingMessages.labels.length);
    var max = 1;
    series.forEach(function (s) { charts[s[0]].data.forEach(function (d) { max = Math.max(max, Number(d)); }); });
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
    svg.setAttribute('width', w);
    svg.setAttribute('height', h);
    var axis = document.createElementNS(ns, 'line');
    [['x1', pad], ['y1', h - pad], ['x2', w - pad], ['y2', h - pad], ['stroke', '#9aa5b1']].forEach(function (a) {
      axis.setAttribute(a[0], a[1]);
    });
    svg.appendChild(axis);
    series.forEach(function (s) {
      var pts = charts[s[0]].data.map(function (d, i) {
        var x = pad + (n === 1 ? 0 : i * (w - 2 * pad) / (n - 1));
        var y = h - pad - Number(d) * (h - 2 * pad) / max;
        return x.toFixed(1) + ',' + y.toFixed(1);
      });
      var line = document.createElementNS(ns, 'polyline');
      line.setAttribute('points', pts.join(' '));
      line.setAttribute('fill', 'none');
      line.setAttribute('stroke', s[1]);
      line.setAttribute('class', s[0]);
      svg.appendChild(line);
    });
    box.innerHTML = '';
    box.appendChild(el('div', { class: 'note', text: (selected || '') + ' · last hour, incoming (blue) and ' +
      'outgoing (green) messages' }));
    box.appendChild(svg);
  }

  var chartBox = null;
  function chart() {
    if (!selected || !chartBox) return;
    act('get_charts_array', { channel: selected, time_range: '1h', time_zone: -new Date().getTimezoneOffset() })
      .then(function (c) { drawChart(chartBox, c); })
      .catch(function (e) { chartBox.textContent = e.message; });
  }

  function table(headers, id) {
    return el('table', {}, [el('thead', {}, [el('tr', {}, headers.map(function (t) { return el('th', { text: t }); }))]),
      el('tbody', { id: id })]);
  }

  // The cluster view now, then from the view feed (every 2 s).
  function live(render) {
    fetch('/api/cluster-snapshot').then(function (r) { return r.json(); }).then(function (e) {
      if (!e.error && e.data) render(e.data);
    }).catch(function () {});
    var ws = new WebSocket(wsBase + '/api/connection');
    ws.onmessage = function (m) { render(JSON.parse(m.data)); };
    ws.onclose = function () { setTimeout(function () { live(render); }, 5000); };
  }

  function dashboardPage() {
    var cardBox = el('div', { id: 'cards', class: 'cards' });
    section('Cluster', [cardBox]);
    section('Hosts', [table(['Host', 'Status', 'Role', 'Version', 'Uptime', 'Memory', 'CPU', 'Clients', 'Updated'],
      'hosts')]);
    section('Channels', [table(['Type', 'Channel', 'In', 'Out', 'Waiting', 'Clients', 'Last activity'], 'channels')]);
    chartBox = el('div', { id: 'chart' });
    section('Chart', [chartBox]);
    var ticks = 0;
    live(function (v) {
      cards(v, cardBox);
      hosts(v, document.getElementById('hosts'));
      channels(v, document.getElementById('channels'));
      if (++ticks % 3 === 0) chart();
    });
  }

  function nodesPage() {
    section('Hosts', [table(['Host', 'Status', 'Role', 'Version', 'Uptime', 'Memory', 'CPU', 'Clients', 'Updated'],
      'hosts')]);
    live(function (v) { hosts(v, document.getElementById('hosts')); });
  }

  function topologyPage() {
    section('Channels and their clients', [table(['Channel', 'Client', 'Side'], 'traffic')]);
    live(function (v) {
      var body = document.getElementById('traffic');
      body.innerHTML = '';
      var chans = (v.trafficChannels && v.trafficChannels.channels) || {};
      Object.keys(chans).sort().forEach(function (k) {
        chans[k].forEach(function (c) {
          body.appendChild(el('tr', {}, [el('td', { text: k }), el('td', { text: c.clientId }), el('td', { text: c.side })]));
        });
      });
    });
  }

  // ---- queues ----

  function input(id, placeholder, value) { return el('input', { id: id, placeholder: placeholder, value: value || '' }); }
  function val(id) { return document.getElementById(id).value; }

  function queuesPage() {
    var status = el('div', { id: 'queue-status', class: 'note' });
    var list = el('ul', { id: 'queue-messages' });
    section('Send and receive', [input('queue-channel', 'queue', location.pathname.split('/')[2] || ''),
      input('queue-body', 'message body'),
      el('button', { id: 'queue-send', text: 'Send', onclick: function () {
        act('send_queue_message', { channel: val('queue-channel'), body: val('queue-body') }).then(function (r) {
          status.textContent = 'sent ' + r.messageId;
        }).catch(function (e) { status.textContent = e.message; });
      } }),
      el('button', { id: 'queue-receive', text: 'Receive', onclick: function () {
        act('receive_queue_messages', { channel: val('queue-channel'), count: 10, isPeek: false }).then(function (ms) {
          (ms || []).forEach(function (m) {
            list.appendChild(el('li', { text: '#' + m.sequence + ' ' + text(m.body) }));
          });
          status.textContent = 'received ' + (ms || []).length;
        }).catch(function (e) { status.textContent = e.message; });
      } }),
      el('button', { id: 'queue-purge', text: 'Purge', onclick: function () {
        act('purge_queue_channel', { channel: val('queue-channel') }).then(function (r) {
          status.textContent = 'purged ' + r.count;
        }).catch(function (e) { status.textContent = e.message; });
      } }),
      status, list]);
  }

  // ---- pub/sub and commands and queries: a feed and a sender ----

  function feedSection(prefix, kinds, route, render) {
    var list = el('ul', { id: prefix + '-feed' });
    var state = el('div', { id: prefix + '-state', class: 'note' });
    var ws = null;
    var kind = el('select', { id: prefix + '-type' }, kinds.map(function (k) { return el('option', { value: k, text: k }); }));
    section('Live', [input(prefix + '-channel', 'channel', location.pathname.split('/')[2] || ''), kind,
      el('button', { id: prefix + '-subscribe', text: 'Subscribe', onclick: function () {
        if (ws) ws.close();
        list.innerHTML = '';
        ws = new WebSocket(wsBase + route + '?subscribe_type=' + encodeURIComponent(kind.value) + '&channel=' +
          encodeURIComponent(val(prefix + '-channel')));
        ws.onopen = function () { state.textContent = 'subscribed'; };
        ws.onmessage = function (m) {
          var v;
          try { v = JSON.parse(m.data); } catch (e) { state.textContent = m.data; return; }
          list.insertBefore(render(v), list.firstChild);
        };
        ws.onclose = function () { if (state.textContent === 'subscribed') state.textContent = 'closed'; };
        ws.onerror = function () { state.textContent = 'refused'; };
      } }), state, list]);
  }

  function pubsubPage() {
    feedSection('pubsub', ['events', 'events_store'], '/api/subscribe/pubsub', function (m) {
      return el('li', { text: text(m.body) });
    });
    var status = el('div', { id: 'pubsub-status', class: 'note' });
    section('Send', [input('pubsub-send-channel', 'channel'), input('pubsub-body', 'body'),
      el('button', { id: 'pubsub-send', text: 'Send event', onclick: function () {
        act('send_pubsub_message', { channel: val('pubsub-send-channel'), body: val('pubsub-body'), isEvents: true })
          .then(function () { status.textContent = 'sent'; }).catch(function (e) { status.textContent = e.message; });
      } }), status]);
  }

  function cqrsPage() {
    feedSection('cqrs', ['commands', 'queries'], '/api/subscribe/cqrs', function (m) {
      var li = el('li', { text: (m.isCommand ? 'command ' : 'query ') + text(m.body) + ' ' });
      li.appendChild(el('button', { text: 'Respond', onclick: function () {
        act('send_cqrs_message_response', { requestId: m.requestId, replyChannel: m.replyChannel,
          body: val('cqrs-body'), executed: true }).then(function () { li.className = 'ok'; })
          .catch(function () { li.className = 'bad'; });
      } }));
      return li;
    });
    var result = el('div', { id: 'cqrs-result', class: 'note' });
    section('Send a request', [input('cqrs-send-channel', 'channel'), input('cqrs-body', 'body'),
      el('button', { id: 'cqrs-send', text: 'Send', onclick: function () {
        act('send_cqrs_message_request', { channel: val('cqrs-send-channel'), body: val('cqrs-body'),
          isCommands: document.getElementById('cqrs-type').value === 'commands', timeout: 10 })
          .then(function (r) { result.textContent = text(r); }).catch(function (e) { result.textContent = e.message; });
      } }), result]);
  }

  ({ dashboard: dashboardPage, nodes: nodesPage, topology: topologyPage, queues: queuesPage, pubsub: pubsubPage,
    cqrs: cqrsPage, build: function () {} })[first]();
})();
