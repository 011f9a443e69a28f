// The operator page. Everything it shows comes from the station's event stream and everything it
// does goes through the API's own endpoints, so it is refused exactly where the window would be.
//
// The token lives in this tab's sessionStorage only (never a cookie, never the address) and goes
// out as the bearer header. EventSource cannot send that header, so the event stream is read with
// fetch() and a streaming reader.
'use strict';

(function () {
  const CHAVE_TOKEN = 'kestrava-api-token';
  // With no event for this long (the station pings every 15 s) the stream is taken as dead.
  const SILENCIO_MAXIMO_MS = 40000;
  const ESPERA_RECONEXAO_MS = 2000;

  let token = null;
  let fluxo = null;          // AbortController of the event stream being read
  let ultimoEvento = 0;      // when the stream last said anything (ms)
  let estado = null;         // the last status received
  let revisaoSkips = null;   // the skip list's revision and active skip as last loaded

  const $ = (id) => document.getElementById(id);

  function lerToken() {
    try { return sessionStorage.getItem(CHAVE_TOKEN); } catch (e) { return null; }
  }
  function guardarToken(t) {
    try { sessionStorage.setItem(CHAVE_TOKEN, t); } catch (e) { /* private mode: kept in memory only */ }
  }
  function esquecerToken() {
    try { sessionStorage.removeItem(CHAVE_TOKEN); } catch (e) { /* nothing stored */ }
  }

  // ---------------------------------------------------------------- talking to the station

  // One request with the token. Resolves to {ok, status, dados, erro}; never rejects.
  async function api(metodo, caminho, corpo) {
    const opcoes = {
      method: metodo,
      headers: { 'Authorization': 'Bearer ' + token },
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
    };
    if (corpo !== undefined) {
      opcoes.headers['Content-Type'] = 'application/json';
      opcoes.body = JSON.stringify(corpo);
    }
    let resposta;
    try {
      resposta = await fetch(caminho, opcoes);
    } catch (e) {
      return { ok: false, status: 0, dados: {}, erro: 'Sem conexão com a estação (' + e.message + ')' };
    }
    let dados = {};
    try { dados = await resposta.json(); } catch (e) { dados = {}; }
    const erro = (dados && typeof dados.error === 'string' && dados.error) ||
                 ('HTTP ' + resposta.status + ' ' + resposta.statusText);
    if (resposta.status === 401) tokenRecusado(erro);
    return { ok: resposta.ok, status: resposta.status, dados: dados, erro: erro };
  }

  function tokenRecusado(erro) {
    mostrarEntrada('Token recusado pela estação (401): ' + erro);
  }

  function pararFluxo() {
    if (fluxo) fluxo.abort();
    fluxo = null;
  }

  // Reads the event stream until it ends, then comes back after a short wait while signed in.
  async function seguirEventos() {
    pararFluxo();
    const meu = new AbortController();
    fluxo = meu;
    let motivo = 'a conexão terminou';
    try {
      const r = await fetch('/api/v1/events', {
        headers: { 'Authorization': 'Bearer ' + token, 'Accept': 'text/event-stream' },
        cache: 'no-store', credentials: 'omit', signal: meu.signal,
      });
      if (r.status === 401) {
        const d = await r.json().catch(() => ({}));
        tokenRecusado(d.error || 'HTTP 401');
        return;
      }
      if (!r.ok) {
        const d = await r.json().catch(() => ({}));
        throw new Error(d.error || ('HTTP ' + r.status));
      }
      marcarConexao(true);
      ultimoEvento = Date.now();
      const leitor = r.body.pipeThrough(new TextDecoderStream()).getReader();
      let pendente = '';
      for (;;) {
        const { value, done } = await leitor.read();
        if (done) break;
        ultimoEvento = Date.now();
        pendente += value.replace(/\r\n?/g, '\n');
        let fim;
        while ((fim = pendente.indexOf('\n\n')) >= 0) {
          tratarBloco(pendente.slice(0, fim));
          pendente = pendente.slice(fim + 2);
        }
      }
    } catch (e) {
      if (meu.signal.aborted) return;
      motivo = e.message;
    }
    if (fluxo !== meu) return;
    fluxo = null;
    marcarConexao(false, motivo);
    if (token) setTimeout(() => { if (token && !fluxo) seguirEventos(); }, ESPERA_RECONEXAO_MS);
  }

  function tratarBloco(bloco) {
    let evento = 'message';
    const dados = [];
    for (const linha of bloco.split('\n')) {
      if (linha === '' || linha.startsWith(':')) continue;
      const i = linha.indexOf(':');
      const campo = i < 0 ? linha : linha.slice(0, i);
      let valor = i < 0 ? '' : linha.slice(i + 1);
      if (valor.startsWith(' ')) valor = valor.slice(1);
      if (campo === 'event') evento = valor;
      else if (campo === 'data') dados.push(valor);
    }
    if (dados.length === 0) return;
    let valor;
    try {
      valor = JSON.parse(dados.join('\n'));
    } catch (e) {
      return;  // a malformed event is skipped; the next one replaces it
    }
    if (evento === 'status') mostrarEstado(valor);
    else if (evento === 'meters') drawMeters(valor.meters);
    else if (evento === 'message') showStationMessage(valor);
  }

  setInterval(() => {
    if (fluxo && Date.now() - ultimoEvento > SILENCIO_MAXIMO_MS) {
      pararFluxo();
      marcarConexao(false, 'a estação não respondeu');
      if (token) seguirEventos();
    }
  }, 5000);

  // ---------------------------------------------------------------- what the page shows

  function marcarConexao(ligada, motivo) {
    const c = $('conexao');
    c.textContent = ligada ? 'conectado' : ('desconectado' + (motivo ? ': ' + motivo : ''));
    c.classList.toggle('ligada', ligada);
  }

  function texto(id, valor) {
    const el = $(id);
    const t = valor === undefined || valor === null || valor === '' ? '-' : String(valor);
    if (el.textContent !== t) el.textContent = t;
  }

  function segundos(v, casas) {
    if (typeof v !== 'number' || !isFinite(v)) return '-';
    return v.toFixed(casas).replace('.', ',') + ' s';
  }

  function hora(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    return isNaN(d) ? '' : d.toLocaleTimeString('pt-BR');
  }

  const NOMES_FILAS = {
    preview_in: 'preview IN', preview_out: 'preview OUT', renderer: 'saída', player: 'player', stream: 'streaming',
  };

  function mostrarEstado(s) {
    estado = s;
    texto('instancia', 'Instancia ' + s.instance);
    const rec = $('statusRec');
    texto('statusRec', s.recording_display);
    rec.classList.toggle('rec', !!s.recording);
    rec.classList.toggle('amarelo', !s.recording && s.recording_display === 'STOP');
    texto('statusPlay', s.player && s.player.display);

    texto('relogioEntrada', s.clocks && s.clocks.input);
    texto('relogioSaida', s.clocks && s.clocks.output);

    const d = s.delay || {};
    texto('delaySet', d.set ? d.set + ' s' : '');
    texto('delayMedido', segundos(d.measured_seconds, 2));
    texto('startTime', s.start_time);
    texto('duracao', s.player && s.player.length_text);
    texto('posicao', s.player && s.player.position_text);
    texto('buffer', segundos(s.buffer && s.buffer.available_seconds, 1));
    showRebuild(d);

    const c = s.countdown || {};
    $('contagem').hidden = !c.active;
    if (c.active) texto('contagem', c.text);

    const sk = s.skip || {};
    const reg = sk.countdown || {};
    $('regressivo').hidden = !reg.visible;
    if (reg.visible) {
      texto('lblSkip', reg.label);
      texto('lblRegressivo', reg.text);
    }

    mostrarAlarmes(s);

    const st = s.stream || {};
    texto('streamStatus', st.status_text);
    texto('streamDestino', st.destination);

    const perdidos = s.dropped_frames || {};
    const partes = Object.keys(perdidos).map((k) => (NOMES_FILAS[k] || k) + ' ' + perdidos[k]);
    texto('perdidos', partes.join(' · '));
    const sis = s.system || {};
    let linha = sis.text || '';
    if (typeof sis.process_resident_bytes === 'number')
      linha += ' -- Memória do processo: ' + (sis.process_resident_bytes / 1048576).toFixed(0) + ' MB';
    texto('monitor', linha);

    if (chaveSkips(s) !== revisaoSkips) carregarSkips();
  }

  // While the rebuild earns back the delay a skip or a dump spent: what is left of it, written as
  // the window writes it ("REBUILD 3,2 s"), and the delay it is going back to.
  function showRebuild(delay) {
    const rebuilding = delay.rebuilding === true;
    $('rebuild').hidden = !rebuilding;
    if (!rebuilding) return;
    const left = typeof delay.rebuild_remaining_seconds === 'number' ? delay.rebuild_remaining_seconds : 0;
    texto('rebuildRemaining', 'REBUILD ' + left.toFixed(1).replace('.', ',') + ' s');
    texto('rebuildTarget', segundos(delay.target_seconds, 2));
  }

  function mostrarAlarmes(s) {
    const alarmes = [];
    const entrada = s.input || {};
    if (entrada.lost) {
      const desde = hora(entrada.lost_at);
      alarmes.push('SEM SINAL DE ENTRADA' + (desde ? ' desde ' + desde : '') + ': o buffer grava preto e silêncio');
    }
    const b = s.buffer || {};
    if (typeof b.error === 'string' && b.error) {
      const titulo = s.recording_display && s.recording_display !== 'RECORD' ? s.recording_display : 'ERRO DE GRAVAÇÃO';
      alarmes.push(titulo + ': ' + b.error);
    }
    if (s.lock && s.lock.locked) alarmes.push('Transporte travado (' + (s.lock.text || 'Lock') + ')');
    const caixa = $('alarmes');
    const atual = Array.from(caixa.children).map((e) => e.textContent);
    if (atual.join('\n') === alarmes.join('\n')) return;
    caixa.replaceChildren(...alarmes.map((t) => {
      const p = document.createElement('p');
      p.className = 'alarme';
      p.textContent = t;
      return p;
    }));
  }

  function mostrarRecusa(rotulo, erro) {
    const r = $('recusa');
    r.textContent = rotulo + ' recusado: ' + erro;
    r.hidden = false;
  }
  function limparRecusa() {
    $('recusa').hidden = true;
    $('recusa').textContent = '';
  }

  // ---------------------------------------------------------------- confidence monitor

  // Pictures fetched with the token (an <img> cannot send it) and shown through blob URLs, which
  // the page's policy allows for images and nothing else.
  const PICTURE_INTERVAL_MS = 200;
  const pictureUrls = {};
  let picturesRunning = false;

  async function fetchPicture(side, id) {
    let r;
    try {
      r = await fetch('/api/v1/preview/' + side + '.jpg', {
        headers: { 'Authorization': 'Bearer ' + token }, cache: 'no-store', credentials: 'omit', redirect: 'error',
      });
    } catch (e) {
      return;
    }
    if (r.status === 401) {
      tokenRecusado('HTTP 401');
      return;
    }
    if (!r.ok) return;  // no picture yet, or too many asked: the next round tries again
    const blob = await r.blob();
    const url = URL.createObjectURL(blob);
    const previous = pictureUrls[id];
    pictureUrls[id] = url;
    $(id).src = url;
    if (previous) URL.revokeObjectURL(previous);
  }

  async function followPictures() {
    if (picturesRunning) return;
    picturesRunning = true;
    try {
      while (token && !$('painel').hidden) {
        const started = Date.now();
        await Promise.all([fetchPicture('in', 'pictureIn'), fetchPicture('out', 'pictureOut')]);
        const wait = Math.max(20, PICTURE_INTERVAL_MS - (Date.now() - started));
        await new Promise((resolve) => setTimeout(resolve, wait));
      }
    } finally {
      picturesRunning = false;
    }
  }

  // 16 bars from -60 to 0 dBFS: green, yellow from -18, red from -6; a channel without sound
  // (null) draws nothing.
  const METER_FLOOR_DB = -60;
  function drawBars(canvas, levels) {
    const g = canvas.getContext('2d');
    const w = canvas.width;
    const h = canvas.height;
    g.fillStyle = '#000';
    g.fillRect(0, 0, w, h);
    const n = 16;
    const slot = w / n;
    for (let c = 0; c < n; ++c) {
      const db = Array.isArray(levels) ? levels[c] : null;
      g.fillStyle = '#1a1f26';
      g.fillRect(c * slot + 2, 0, slot - 4, h);
      if (typeof db !== 'number' || !isFinite(db)) continue;
      const fraction = Math.max(0, Math.min(1, (db - METER_FLOOR_DB) / -METER_FLOOR_DB));
      const height = Math.round(fraction * h);
      g.fillStyle = db >= -6 ? '#e02020' : (db >= -18 ? '#e0d020' : '#20c040');
      g.fillRect(c * slot + 2, h - height, slot - 4, height);
    }
  }

  function drawMeters(meters) {
    if (!meters) return;
    drawBars($('metersIn'), meters.in);
    drawBars($('metersOut'), meters.out);
  }

  // A box the station answered by itself (no one at its screen): kept on the page, the latest
  // few, with the answer it took.
  const MAX_STATION_MESSAGES = 5;
  function showStationMessage(m) {
    const box = $('stationMessages');
    const p = document.createElement('p');
    p.textContent = new Date().toLocaleTimeString('pt-BR') + ' ' + (m.text || '') + (m.answer ? ' [' + m.answer + ']' : '');
    box.prepend(p);
    while (box.children.length > MAX_STATION_MESSAGES) box.lastElementChild.remove();
  }

  // ---------------------------------------------------------------- skip list

  // What, when it changes, means the list or the skip being applied changed.
  function chaveSkips(s) {
    const k = s && s.skip;
    return k ? [k.list_revision, k.action, k.in, k.out].join('|') : null;
  }

  async function carregarSkips() {
    revisaoSkips = chaveSkips(estado);
    const r = await api('GET', '/api/v1/skips');
    if (!r.ok) {
      revisaoSkips = null;  // tried again at the next event
      return;
    }
    mostrarSkips(r.dados);
  }

  function mostrarSkips(dados) {
    const corpo = $('listaSkip').querySelector('tbody');
    const lista = Array.isArray(dados.skips) ? dados.skips : [];
    const ativo = dados.active ? dados.active.index : null;
    corpo.replaceChildren(...lista.map((e) => {
      const tr = document.createElement('tr');
      if (e.overlaps_next) tr.classList.add('sobrepoe');
      if (e.index === ativo) tr.classList.add('ativo');
      for (const v of [e.index, e.in_timecode, e.out_timecode, e.action]) {
        const td = document.createElement('td');
        td.textContent = String(v);
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = 'Excluir';
      b.dataset.indice = String(e.index);
      b.className = 'excluir';
      td.appendChild(b);
      tr.appendChild(td);
      return tr;
    }));
    $('semSkips').hidden = lista.length > 0;
    const a = dados.active || {};
    const temAtivo = a.action === 'ByPass' || a.action === 'Fade';
    $('skipAtivo').hidden = !temAtivo;
    if (temAtivo) texto('skipAtivo', 'Skip ativo: ' + a.action + ' de ' + a.in_timecode + ' a ' + a.out_timecode);
  }

  // ---------------------------------------------------------------- actions

  // A command through its endpoint: the refusal, if any, is shown as the station gave it.
  async function comandar(rotulo, metodo, caminho, corpo) {
    const r = await api(metodo, caminho, corpo);
    if (r.status === 401) return r;
    if (!r.ok) mostrarRecusa(rotulo, r.erro);
    else limparRecusa();
    if (r.dados && r.dados.status) mostrarEstado(r.dados.status);
    if (r.dados && Array.isArray(r.dados.skips)) mostrarSkips(r.dados);
    return r;
  }

  function numero(texto) {
    const t = String(texto).trim().replace(',', '.');
    if (!/^[0-9]+(\.[0-9]*)?$/.test(t)) return NaN;
    return parseFloat(t);
  }

  function ligarAcoes() {
    document.querySelectorAll('button[data-comando]').forEach((b) => {
      b.addEventListener('click', () => comandar(b.textContent, 'POST', b.dataset.comando, {}));
    });
    // No body: the station dumps the length stored in its settings, as the window's button does.
    $('btDump').addEventListener('click', () => comandar('DUMP', 'POST', '/api/v1/dump'));
    $('quadroAtras').addEventListener('click', () =>
      comandar('Quadro', 'POST', '/api/v1/transport/step', { direction: 'back', frames: 1 }));
    $('quadroFrente').addEventListener('click', () =>
      comandar('Quadro', 'POST', '/api/v1/transport/step', { direction: 'forward', frames: 1 }));
    $('formDelay').addEventListener('submit', (ev) => {
      ev.preventDefault();
      comandar('Go TO', 'POST', '/api/v1/transport/goto', { delay: $('edDelay').value.trim() });
    });
    $('formHora').addEventListener('submit', (ev) => {
      ev.preventDefault();
      comandar('Go TO', 'POST', '/api/v1/transport/goto', { time: $('edHora').value.trim() });
    });
    $('formUltimos').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const n = numero($('edUltimos').value);
      if (!(n > 0)) {
        mostrarRecusa('SKIP', 'informe os segundos, por exemplo 10');
        return;
      }
      comandar('SKIP', 'POST', '/api/v1/skips', { last: n, action: $('acaoUltimos').value });
    });
    const marcar = (campo) => () => {
      if (estado && estado.player && estado.player.playing_buffer)
        $(campo).value = estado.player.position.toFixed(3).replace('.', ',');
      else mostrarRecusa('SKIP', 'a saída não está reproduzindo o buffer');
    };
    $('btMarcarIn').addEventListener('click', marcar('edIn'));
    $('btMarcarOut').addEventListener('click', marcar('edOut'));
    $('formInOut').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const entrada = numero($('edIn').value);
      const saida = numero($('edOut').value);
      if (isNaN(entrada) || isNaN(saida)) {
        mostrarRecusa('SKIP', 'IN e OUT são posições no buffer em segundos');
        return;
      }
      comandar('SKIP', 'POST', '/api/v1/skips', { in: entrada, out: saida, action: $('acaoInOut').value });
    });
    $('listaSkip').addEventListener('click', (ev) => {
      const b = ev.target.closest('button.excluir');
      if (b) comandar('Excluir', 'DELETE', '/api/v1/skips/' + encodeURIComponent(b.dataset.indice));
    });
    $('formEntrada').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const t = $('token').value.trim();
      $('token').value = '';
      if (t) entrar(t, true);
    });
    $('sair').addEventListener('click', () => mostrarEntrada(''));
  }

  // ---------------------------------------------------------------- signing in and out

  function mostrarEntrada(motivo) {
    token = null;
    esquecerToken();
    pararFluxo();
    revisaoSkips = null;
    marcarConexao(false);
    $('painel').hidden = true;
    $('sair').hidden = true;
    $('entrada').hidden = false;
    const e = $('erroEntrada');
    e.textContent = motivo || '';
    e.hidden = !motivo;
    $('token').focus();
  }

  // Tries `t` on the status; only a token the station takes is kept.
  async function entrar(t, digitado) {
    token = t;
    $('btEntrar').disabled = true;
    const r = await api('GET', '/api/v1/status');
    $('btEntrar').disabled = false;
    if (r.status === 401) return;  // tokenRecusado already said why
    if (!r.ok) {
      token = null;
      if (r.status === 0 && !digitado) {
        // The station is not answering (restarting, network): the kept token is tried again.
        const e = $('erroEntrada');
        e.textContent = r.erro + '; tentando de novo…';
        e.hidden = false;
        $('entrada').hidden = false;
        setTimeout(() => { if (!token && lerToken() === t) entrar(t, false); }, ESPERA_RECONEXAO_MS);
        return;
      }
      if (!digitado) esquecerToken();
      const e = $('erroEntrada');
      e.textContent = r.status === 0 ? r.erro : ('A estação recusou (' + r.status + '): ' + r.erro);
      e.hidden = false;
      $('entrada').hidden = false;
      return;
    }
    guardarToken(t);
    $('entrada').hidden = true;
    $('erroEntrada').hidden = true;
    $('painel').hidden = false;
    $('sair').hidden = false;
    mostrarEstado(r.dados);
    drawMeters(r.dados.meters);
    seguirEventos();
    followPictures();
  }

  document.addEventListener('DOMContentLoaded', () => {
    ligarAcoes();
    const guardado = lerToken();
    if (guardado) entrar(guardado, false);
    else mostrarEntrada('');
  });
})();
