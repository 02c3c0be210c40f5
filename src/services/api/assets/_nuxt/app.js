// The node's dashboard pages, read from its own management API: the status
// strip and the token field on every page; the cluster view (cards, hosts,
// channels, a channel's chart) kept live by the view feed; the queue, pub/sub
// and commands and queries pages on the dashboard actions and their feeds.
//
// With authentication on, every route but /health and /ready wants the
// token: fetches send it as "Authorization: Bearer <token>", and since a
// browser's WebSocket cannot set headers, feeds offer the subprotocols
// "bearer" and the token. The token lives in this tab's session storage.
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

  // ---- the token ----

  var tokenKey = 'torvan.token';
  // What a header value and a WebSocket subprotocol can both carry (a JWT
  // always can); anything else would make the browser refuse the request.
  var tokenChars = /^[!#$%&'*+.^_`|~0-9A-Za-z-]*$/;
  function token() {
    var t = '';
    try { t = sessionStorage.getItem(tokenKey) || ''; } catch (e) {}
    return tokenChars.test(t) ? t : '';
  }
  function saveToken(t) {
    if (!tokenChars.test(t)) {
      tokenState.textContent = 'not a token: blanks and separators cannot be sent';
      tokenState.className = 'bad';
      return;
    }
    try {
      if (t) sessionStorage.setItem(tokenKey, t); else sessionStorage.removeItem(tokenKey);
    } catch (e) {}
    // Feeds carry the token from their start: open them again with it.
    location.reload();
  }
  function withToken(headers) {
    var t = token();
    if (t) headers.Authorization = 'Bearer ' + t;
    return headers;
  }
  function getJSON(path) {
    return fetch(path, { headers: withToken({}) }).then(function (r) { return r.json(); });
  }
  function feed(path) {
    var t = token();
    return t ? new WebSocket(wsBase + path, ['bearer', t]) : new WebSocket(wsBase + path);
  }

  var tokenField = el('input', { id: 'token', type: 'password', placeholder: 'token', autocomplete: 'off',
    value: token(), onkeydown: function (e) { if (e.key === 'Enter') saveToken(tokenField.value.trim()); } });
  var tokenState = el('span', { id: 'token-state', class: 'note' });
  document.querySelector('header').appendChild(el('div', { class: 'token' }, [tokenField,
    el('button', { id: 'token-set', text: 'Use token', onclick: function () { saveToken(tokenField.value.trim()); } }),
    el('button', { id: 'token-clear', text: 'Forget', onclick: function () { saveToken(''); } }), tokenState]));

  // One dashboard action: resolves the envelope's data, rejects its error.
  function act(type, data) {
    return fetch('/api/request', { method: 'POST', headers: withToken({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({ type: type, data: data }) }).then(function (r) { return r.json(); }).then(function (e) {
      if (e.error) throw new Error(e.error_string);
      return e.data;
    });
  }

  // Whether this caller may use the dashboard routes: an action without a
  // type changes nothing and, once the caller is let through, is answered
  // "unknown action type: ". Feeds wait for it, so that a missing token
  // shows as a note here instead of failed WebSocket handshakes.
  var access = fetch('/api/request', { method: 'POST', headers: withToken({ 'Content-Type': 'application/json' }),
    body: '{"type":"","data":{}}' }).then(function (r) { return r.json(); }).then(function (e) {
    var ok = !e.error || e.error_string.indexOf('unknown action type') === 0 || e.error_string === 'api service not ready';
    tokenState.textContent = ok ? (token() ? 'token accepted' : '') :
      (token() ? 'token refused: ' : 'a token is needed: ') + e.error_string;
    tokenState.className = ok ? 'note' : 'bad';
    return ok;
  }).catch(function () { return false; });

  // ---- status strip ----

  function refresh() {
    fetch('/health').then(function (r) {
      return r.text().then(function (t) { show('health', t, r.ok); });
    }).catch(function () { show('health', 'unreachable', false); });
    fetch('/ready').then(function (r) { return r.json(); }).then(function (h) {
      show('ready', h.is_ready ? 'ready' : 'not ready', h.is_ready);
      show('role', h.current_leadership_role, true);
    }).catch(function () { show('ready', 'unreachable', false); show('role', '', false); });
    getJSON('/api/snapshot').then(function (e) {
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

  var hostHeaders = ['Host', 'Status', 'Role', 'Version', 'Uptime', 'Memory', 'CPU', 'Clients online', 'Updated'];
  function hosts(view, body) {
    body.innerHTML = '';
    (view.hostsInfo || []).forEach(function (h) {
      body.appendChild(el('tr', { 'data-host': h.host }, [h.host, h.status, h.role, h.version, h.uptime,
        h.memoryUsed, String(h.cpuUtilization) + '%', String(h.activeClients), h.lastUpdate].map(function (v, i) {
        return el('td', { class: i === 7 ? 'clients' : '', text: v });
      })));
    });
  }

  // ---- charts ----

  var chartRange = '1h';
  var bucketOf = { '1h': '2 min' };  // the bucket width of each range the pages ask for

  // A chart as SVG: incoming and outgoing messages per bucket over the
  // bucket times, with a time axis, a count axis and their units.
  function drawChart(box, key, charts) {
    var w = 640, h = 200, left = 48, right = 16, top = 12, bottom = 44;
    var series = [['incomingMessages', '#1f6feb', 'incoming'], ['outgoingMessages', '#11803b', 'outgoing']];
    var labels = charts.incomingMessages.labels;
    var n = Math.max(1, labels.length);
    var max = 0;
    series.forEach(function (s) { charts[s[0]].data.forEach(function (d) { max = Math.max(max, Number(d)); }); });
    // Whole counts on the axis: 0, half and the top, the top even.
    var topCount = Math.max(2, max + (max % 2));
    var ns = 'http://www.w3.org/2000/svg';
    function node(tag, attrs, content) {
      var e = document.createElementNS(ns, tag);
      Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
      if (content !== undefined) e.textContent = content;
      return e;
    }
    var x = function (i) { return left + (n === 1 ? 0 : i * (w - left - right) / (n - 1)); };
    var y = function (v) { return h - bottom - v * (h - top - bottom) / topCount; };
    var svg = node('svg', { viewBox: '0 0 ' + w + ' ' + h, width: w, height: h });
    svg.appendChild(node('line', { class: 'x-axis', x1: left, y1: y(0), x2: w - right, y2: y(0), stroke: '#9aa5b1' }));
    svg.appendChild(node('line', { class: 'y-axis', x1: left, y1: y(0), x2: left, y2: top, stroke: '#9aa5b1' }));
    [0, topCount / 2, topCount].forEach(function (v) {
      svg.appendChild(node('line', { x1: left - 4, y1: y(v), x2: left, y2: y(v), stroke: '#9aa5b1' }));
      svg.appendChild(node('text', { class: 'y-tick', x: left - 6, y: y(v) + 4, 'text-anchor': 'end', 'font-size': 11 },
        String(v)));
    });
    var step = Math.max(1, Math.ceil(labels.length / 6));
    labels.forEach(function (l, i) {
      if (i % step !== 0 && i !== labels.length - 1) return;
      svg.appendChild(node('line', { x1: x(i), y1: y(0), x2: x(i), y2: y(0) + 4, stroke: '#9aa5b1' }));
      svg.appendChild(node('text', { class: 'x-tick', x: x(i), y: y(0) + 16, 'text-anchor': 'middle', 'font-size': 11 }, l));
    });
    svg.appendChild(node('text', { class: 'x-title', x: (left + w - right) / 2, y: h - 6, 'text-anchor': 'middle',
      'font-size': 11 }, 'time (local)'));
    svg.appendChild(node('text', { class: 'y-title', x: 12, y: (top + h - bottom) / 2, 'text-anchor': 'middle',
      'font-size': 11, transform: 'rotate(-90 12 ' + (top + h - bottom) / 2 + ')' },
    'messages / ' + (bucketOf[chartRange] || 'bucket')));
    series.forEach(function (s) {
      var pts = charts[s[0]].data.map(function (d, i) { return x(i).toFixed(1) + ',' + y(Number(d)).toFixed(1); });
      svg.appendChild(node('polyline', { points: pts.join(' '), fill: 'none', stroke: s[1], class: s[0] }));
    });
    box.innerHTML = '';
    box.appendChild(el('div', { class: 'note', text: key + ' · last hour, messages per ' + bucketOf[chartRange] +
      ': incoming (blue) and outgoing (green)' }));
    box.appendChild(svg);
  }

  // Draws the chart of a channel key ("queues/name") into box.
  function chart(box, key) {
    if (!key || !box) return;
    act('get_charts_array', { channel: key, time_range: chartRange, time_zone: -new Date().getTimezoneOffset() })
      .then(function (c) { drawChart(box, key, c); })
      .catch(function (e) { box.textContent = e.message; });
  }

  // ---- cluster view ----

  var selected = null;  // the channel key whose chart is shown

  function channels(view, body, onSelect) {
    body.innerHTML = '';
    families.forEach(function (f) {
      ((view[f[0]] || {}).channelsList || []).forEach(function (c) {
        var key = c.type + '/' + c.name;
        if (!selected) selected = key;
        var row = el('tr', { 'data-key': key, class: key === selected ? 'selected' : '',
          onclick: function () { selected = key; onSelect(); } }, [
          el('td', { text: c.type }), el('td', { class: 'name', text: c.name }),
          el('td', { class: 'in-messages', text: String(c.incoming.messages) }),
          el('td', { class: 'out-messages', text: String(c.outgoing.messages) }),
          el('td', { class: 'waiting', text: String(c.outgoing.waiting) }),
          el('td', { text: String(c.total.clients) }), el('td', { text: c.lastActivityHuman })]);
        body.appendChild(row);
      });
    });
  }

  function table(headers, id) {
    return el('table', {}, [el('thead', {}, [el('tr', {}, headers.map(function (t) { return el('th', { text: t }); }))]),
      el('tbody', { id: id })]);
  }

  // The cluster view now, then from the view feed (every 2 s); nothing while
  // the caller is not let in.
  function live(render) {
    access.then(function (ok) {
      if (!ok) return;
      getJSON('/api/cluster-snapshot').then(function (e) {
        if (!e.error && e.data) render(e.data);
      }).catch(function () {});
      var ws = feed('/api/connection');
      ws.onmessage = function (m) { render(JSON.parse(m.data)); };
      ws.onclose = function () { setTimeout(function () { live(render); }, 5000); };
    });
  }

  function dashboardPage() {
    var cardBox = el('div', { id: 'cards', class: 'cards' });
    section('Cluster', [cardBox]);
    section('Hosts', [table(hostHeaders, 'hosts')]);
    section('Channels', [table(['Type', 'Channel', 'In', 'Out', 'Waiting', 'Clients', 'Last activity'], 'channels')]);
    var chartBox = el('div', { id: 'chart' });
    section('Chart', [chartBox]);
    var ticks = 0, shown = null;
    var redraw = function () {
      shown = selected;
      channels(lastView, document.getElementById('channels'), redraw);
      chart(chartBox, selected);
    };
    var lastView = {};
    live(function (v) {
      lastView = v;
      cards(v, cardBox);
      hosts(v, document.getElementById('hosts'));
      channels(v, document.getElementById('channels'), redraw);
      // The first channel's chart at once; then every third view.
      if (selected !== shown || ++ticks % 3 === 0) { shown = selected; chart(chartBox, selected); }
    });
  }

  function nodesPage() {
    section('Hosts', [table(hostHeaders, 'hosts')]);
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
    var chartBox = el('div', { id: 'queue-chart' });
    var channel = input('queue-channel', 'queue', location.pathname.split('/')[2] || '');
    var body = document.createElement('tbody');
    body.id = 'queue-list';

    // The queues as the statistics give them, so the figures are the same:
    // subscribers are the clients reading a queue now, delivered what they
    // took from it.
    function listQueues() {
      return access.then(function (ok) {
        if (!ok) return;
        return getJSON('/v1/stats/queues').then(function (e) {
          if (e.error) { status.textContent = e.error_string; return; }
          body.innerHTML = '';
          ((e.data && e.data.queues) || []).forEach(function (q) {
            if (!channel.value) channel.value = q.name;
            body.appendChild(el('tr', { 'data-queue': q.name, class: q.name === channel.value ? 'selected' : '',
              onclick: function () { channel.value = q.name; listQueues(); } }, [
              el('td', { class: 'name', text: q.name }), el('td', { class: 'waiting', text: String(q.waiting) }),
              el('td', { class: 'messages', text: String(q.messages) }), el('td', { text: String(q.sent) }),
              el('td', { class: 'delivered', text: String(q.delivered) }),
              el('td', { class: 'subscribers', text: String(q.subscribers) })]));
          });
          chart(chartBox, channel.value ? 'queues/' + channel.value : '');
        });
      }).catch(function (err) { status.textContent = err.message; });
    }

    // Peek and receive show what they got; a peek leaves it in the queue.
    function take(peek) {
      act('receive_queue_messages', { channel: channel.value, count: 10, isPeek: peek }).then(function (ms) {
        list.innerHTML = '';
        (ms || []).forEach(function (m) {
          list.appendChild(el('li', { class: peek ? 'peeked' : 'received', text: '#' + m.sequence + ' ' + text(m.body) }));
        });
        status.textContent = (peek ? 'peeked ' : 'received ') + (ms || []).length;
        listQueues();
      }).catch(function (e) { status.textContent = e.message; });
    }

    section('Queues', [el('table', {}, [el('thead', {}, [el('tr', {}, ['Queue', 'Waiting', 'Stored', 'Sent', 'Delivered', 'Subscribers']
      .map(function (t) { return el('th', { text: t }); }))]), body])]);
    section('Send, peek and receive', [channel, input('queue-body', 'message body'),
      el('button', { id: 'queue-send', text: 'Send', onclick: function () {
        act('send_queue_message', { channel: channel.value, body: val('queue-body') }).then(function (r) {
          status.textContent = 'sent ' + r.messageId;
          listQueues();
        }).catch(function (e) { status.textContent = e.message; });
      } }),
      el('button', { id: 'queue-peek', text: 'Peek', title: 'show up to 10 messages and leave them in the queue',
        onclick: function () { take(true); } }),
      el('button', { id: 'queue-receive', text: 'Receive', title: 'take up to 10 messages from the queue',
        onclick: function () { take(false); } }),
      el('button', { id: 'queue-purge', text: 'Purge', onclick: function () {
        var q = channel.value;
        if (!window.confirm('Remove every message of queue "' + q + '"?')) {
          status.textContent = 'purge cancelled';
          return;
        }
        act('purge_queue_channel', { channel: q }).then(function (r) {
          status.textContent = 'purged ' + r.count;
          list.innerHTML = '';
          listQueues();
        }).catch(function (e) { status.textContent = e.message; });
      } }),
      status, list]);
    section('Chart', [chartBox]);
    listQueues();
    setInterval(listQueues, 5000);
  }

  // ---- pub/sub and commands and queries: a feed and a sender ----

  // The feed's query: subscribe type, channel and what extra() adds.
  function feedSection(prefix, kinds, route, extra, render, controls) {
    var list = el('ul', { id: prefix + '-feed' });
    var state = el('div', { id: prefix + '-state', class: 'note' });
    var ws = null;
    var kind = el('select', { id: prefix + '-type' }, kinds.map(function (k) { return el('option', { value: k, text: k }); }));
    section('Live', [input(prefix + '-channel', 'channel', location.pathname.split('/')[2] || ''), kind]
      .concat(controls || []).concat([el('button', { id: prefix + '-subscribe', text: 'Subscribe', onclick: function () {
        if (ws) { ws.onclose = null; ws.onerror = null; ws.close(); }
        list.innerHTML = '';
        var query = '?subscribe_type=' + encodeURIComponent(kind.value) + '&channel=' +
          encodeURIComponent(val(prefix + '-channel')) + extra(kind.value);
        state.textContent = 'subscribing';
        var open = false;
        var sock = ws = feed(route + query);
        sock.onopen = function () { open = true; state.textContent = 'subscribed'; };
        sock.onmessage = function (m) {
          var v;
          try { v = JSON.parse(m.data); } catch (e) { state.textContent = m.data; return; }
          list.insertBefore(render(v), list.firstChild);
        };
        sock.onclose = function () { if (open && state.textContent === 'subscribed') state.textContent = 'closed'; };
        sock.onerror = function () {
          if (open) return;
          // A refused feed is answered before any upgrade, in the envelope,
          // which the WebSocket does not show: ask the route for it.
          state.textContent = 'refused';
          getJSON(route + query).then(function (e) {
            if (ws === sock && e.error) state.textContent = 'refused: ' + e.error_string;
          }).catch(function () {});
        };
      } }), state, list]));
  }

  // The start positions of an events-store subscription, as the server
  // numbers them, and what the value field holds for each.
  var starts = [['1', 'new only', ''], ['2', 'from the first', ''], ['3', 'from the last', ''],
    ['4', 'at sequence', 'sequence'], ['5', 'at time', 'time'], ['6', 'since (delta)', 'seconds back']];

  function pubsubPage() {
    var start = el('select', { id: 'pubsub-start' }, starts.map(function (s) {
      return el('option', { value: s[0], text: s[1] });
    }));
    var value = el('input', { id: 'pubsub-start-value' });
    var startBox = el('span', { id: 'pubsub-start-box' }, [start, value]);
    function shape() {
      var s = starts.filter(function (x) { return x[0] === start.value; })[0];
      value.type = s[2] === 'time' ? 'datetime-local' : 'text';
      if (s[2] === 'time') value.step = '1';
      value.placeholder = s[2];
      value.style.display = s[2] ? '' : 'none';
    }
    start.addEventListener('change', shape);
    shape();
    feedSection('pubsub', ['events', 'events_store'], '/api/subscribe/pubsub', function (kind) {
      if (kind !== 'events_store') return '';
      var v = value.value;
      // The server reads a time as RFC 3339; the field holds local time.
      if (start.value === '5' && v) v = new Date(v).toISOString();
      if (start.value !== '4' && start.value !== '5' && start.value !== '6') v = '';
      return '&events_store_type_data=' + encodeURIComponent(start.value) + '&events_store_type_value=' +
        encodeURIComponent(v);
    }, function (m) {
      return el('li', { text: (m.sequence ? '#' + m.sequence + ' ' : '') + text(m.body) });
    }, [startBox]);
    var kind = document.getElementById('pubsub-type');
    var showStart = function () { startBox.style.display = kind.value === 'events_store' ? '' : 'none'; };
    kind.addEventListener('change', showStart);
    showStart();

    var status = el('div', { id: 'pubsub-status', class: 'note' });
    var sendKind = el('select', { id: 'pubsub-send-type' }, ['events', 'events_store'].map(function (k) {
      return el('option', { value: k, text: k });
    }));
    section('Send', [input('pubsub-send-channel', 'channel'), sendKind, input('pubsub-body', 'body'),
      el('button', { id: 'pubsub-send', text: 'Send', onclick: function () {
        act('send_pubsub_message', { channel: val('pubsub-send-channel'), body: val('pubsub-body'),
          isEvents: sendKind.value === 'events' })
          .then(function () { status.textContent = 'sent'; }).catch(function (e) { status.textContent = e.message; });
      } }), status]);
  }

  function cqrsPage() {
    feedSection('cqrs', ['commands', 'queries'], '/api/subscribe/cqrs', function () { return ''; }, function (m) {
      var li = el('li', { class: 'request', text: (m.isCommand ? 'command ' : 'query ') + text(m.body) + ' ' });
      li.appendChild(el('button', { class: 'respond', text: 'Respond', onclick: function () {
        act('send_cqrs_message_response', { requestId: m.requestId, replyChannel: m.replyChannel,
          body: val('cqrs-answer'), executed: true }).then(function () { li.className = 'request ok'; })
          .catch(function (e) { li.className = 'request bad'; li.title = e.message; });
      } }));
      return li;
    }, [input('cqrs-answer', 'answer body')]);
    var result = el('div', { id: 'cqrs-result', class: 'note' });
    var sendKind = el('select', { id: 'cqrs-send-type' }, ['commands', 'queries'].map(function (k) {
      return el('option', { value: k, text: k });
    }));
    section('Send a request', [input('cqrs-send-channel', 'channel'), sendKind, input('cqrs-body', 'body'),
      el('button', { id: 'cqrs-send', text: 'Send', onclick: function () {
        result.textContent = 'waiting for the answer';
        act('send_cqrs_message_request', { channel: val('cqrs-send-channel'), body: val('cqrs-body'),
          isCommands: sendKind.value === 'commands', timeout: 10 })
          .then(function (r) { result.textContent = text(r); }).catch(function (e) { result.textContent = e.message; });
      } }), result]);
  }

  ({ dashboard: dashboardPage, nodes: nodesPage, topology: topologyPage, queues: queuesPage, pubsub: pubsubPage,
    cqrs: cqrsPage, build: function () {} })[first]();
})();
