// The conversation's send box: text (Enter sends, Shift+Enter breaks the line), a file or
// picture, and a voice note where the browser can record one. It knows nothing of bubbles:
// the conversation hands it `show(entry)`, which draws the outgoing bubble and answers a
// handle with sent(msgId) and failed(reason, retry). Others may add to it through
// `insert(text)` and `addTool(button)` (window.BrenvoSendBox.current).
(function () {
  'use strict';

  var MAX_FILE = 16 * 1024 * 1024;   // what WhatsApp takes for a picture or a document

  function readBase64(blob) {
    return new Promise(function (resolve, reject) {
      var r = new FileReader();
      r.onload = function () { resolve(String(r.result).replace(/^data:[^,]*,/, '')); };
      r.onerror = function () { reject(new Error('Não foi possível ler o arquivo.')); };
      r.readAsDataURL(blob);
    });
  }

  // opts: {form, target() → {phone, instance} or null, show(entry) → handle, onSent()}
  function SendBox(opts) {
    var B = window.Brenvo;
    var form = opts.form;
    var input = form.querySelector('[data-cv-text]');
    var fileInput = form.querySelector('[data-cv-file]');
    var mic = form.querySelector('[data-cv-mic]');
    var self = this;

    function fitHeight() {
      input.style.height = '';
      if (input.value) input.style.height = Math.min(Math.max(input.scrollHeight, 38), 140) + 'px';
    }

    // One send, drawn at once as "enviando"; its handle turns it sent or failed, and a failed
    // one keeps its content so "Tentar de novo" sends the same again.
    function deliver(entry, url, body) {
      var handle = opts.show(entry);
      function attempt() {
        handle.sending();
        B.api('POST', url, body).then(function (d) {
          if (d && d.ok) handle.sent(d.msg_id || '');
          else handle.failed((d && d.error) || 'O envio não foi confirmado.', attempt);
        }, function (er) {
          handle.failed(B.errorText(er), attempt);
        });
      }
      attempt();
    }

    function sendText() {
      var t = opts.target();
      var text = input.value.replace(/\s+$/, '').replace(/^\s+/, '');
      if (!t || !text) return;
      input.value = '';
      fitHeight();
      // A proposal of the clone goes with its id: an edited one teaches the clone.
      var suggestion = self.suggestion;
      self.suggestion = null;
      if (opts.onSent) opts.onSent();
      deliver({ dir: 'out', body: text, intent: 'crm_chat', msg_type: 'conversation' }, '/api/send/text',
        { phone: t.phone, text: text, instance: t.instance || undefined, suggestion_id: suggestion ? suggestion.id : undefined });
    }

    function sendFile(file) {
      var t = opts.target();
      if (!t || !file) return;
      if (file.size > MAX_FILE) { B.toast('Arquivo grande demais: o limite é 16 MB.', 'error'); return; }
      var image = /^image\//.test(file.type);
      readBase64(file).then(function (b64) {
        var kind = image ? 'imageMessage' : 'documentMessage';
        deliver({ dir: 'out', body: file.name, msg_type: kind,
          media: { type: kind, base64: b64, mimetype: file.type || 'application/octet-stream', fileName: image ? '' : file.name } },
        '/api/send/media', { phone: t.phone, base64: b64, filename: file.name, mimetype: file.type || 'application/octet-stream',
          type: image ? 'image' : 'document', instance: t.instance || undefined });
      }, function (er) { B.toast(B.errorText(er), 'error'); });
    }

    function sendAudio(blob, seconds) {
      var t = opts.target();
      if (!t) return;
      readBase64(blob).then(function (b64) {
        deliver({ dir: 'out', body: '', msg_type: 'audioMessage',
          media: { type: 'audioMessage', base64: b64, mimetype: blob.type, ptt: true, seconds: seconds } },
        '/api/send/audio', { phone: t.phone, base64: b64, instance: t.instance || undefined });
      });
    }

    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !self.keyTaken(e)) { e.preventDefault(); sendText(); }
    });
    input.addEventListener('input', fitHeight);
    form.addEventListener('submit', function (e) { e.preventDefault(); sendText(); });
    form.querySelector('[data-cv-attach]').addEventListener('click', function () { fileInput.click(); });
    fileInput.addEventListener('change', function () {
      Array.prototype.slice.call(fileInput.files || []).forEach(sendFile);
      fileInput.value = '';
    });

    // Voice notes only where the browser records; otherwise the control stays hidden.
    var canRecord = !!(window.MediaRecorder && navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
    mic.hidden = !canRecord;
    var rec = null;
    if (canRecord) {
      mic.addEventListener('click', function () {
        if (rec) { rec.stop(); return; }
        navigator.mediaDevices.getUserMedia({ audio: true }).then(function (stream) {
          var chunks = [], started = Date.now();
          var type = ['audio/ogg;codecs=opus', 'audio/webm;codecs=opus', 'audio/webm'].filter(function (m) {
            return MediaRecorder.isTypeSupported && MediaRecorder.isTypeSupported(m);
          })[0];
          rec = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
          rec.ondataavailable = function (e) { if (e.data && e.data.size) chunks.push(e.data); };
          rec.onstop = function () {
            stream.getTracks().forEach(function (tr) { tr.stop(); });
            mic.classList.remove('is-recording');
            mic.setAttribute('aria-label', 'Gravar mensagem de voz');
            var blob = new Blob(chunks, { type: rec.mimeType || 'audio/ogg' });
            rec = null;
            if (blob.size) sendAudio(blob, Math.round((Date.now() - started) / 1000));
          };
          rec.start();
          mic.classList.add('is-recording');
          mic.setAttribute('aria-label', 'Parar e enviar a gravação');
        }, function () {
          B.toast('O navegador não liberou o microfone.', 'error');
        });
      });
    }

    this.input = input;
    this.target = opts.target;
    // {id} of the clone's proposal now in the box, set by the "Sugerir resposta" button.
    this.suggestion = null;
    // Other parts of the send box (quick replies) may claim a key first.
    this.keyTaken = function () { return false; };
    this.insert = function (text) {
      input.value = text;
      fitHeight();
      input.focus();
      input.setSelectionRange(input.value.length, input.value.length);
    };
    this.addTool = function (button) { form.insertBefore(button, input.parentNode === form ? input : form.firstChild); };
    this.focus = function () { input.focus({ preventScroll: true }); };
  }

  // Quick replies: "/" at the start of the box lists the company's short texts, filtered by
  // what follows; arrows choose, Enter or Tab inserts, Escape closes.
  function QuickReplies(box, form) {
    var B = window.Brenvo;
    var pop = form.querySelector('[data-cv-quick]');
    if (!pop) return;
    var all = null, shown = [], index = 0;
    function fold(t) { return String(t || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase(); }
    function load() {
      if (all) return Promise.resolve(all);
      return B.api('GET', '/api/quick-replies').then(function (d) { all = d.respostas || []; return all; },
        function () { all = []; return all; });
    }
    function close() { pop.hidden = true; shown = []; box.input.removeAttribute('aria-activedescendant'); }
    function choose(i) {
      var q = shown[i];
      if (!q) return;
      close();
      box.insert(q.texto);
    }
    function render() {
      while (pop.firstChild) pop.removeChild(pop.firstChild);
      shown.forEach(function (q, i) {
        var item = B.el('button', { type: 'button', class: 'cv-quick-item', role: 'option', id: 'cv-quick-' + i,
          'aria-selected': i === index ? 'true' : 'false', tabindex: '-1' },
          B.el('span', { class: 'cv-quick-key', text: '/' + q.atalho }),
          B.el('span', { class: 'cv-quick-text', text: q.texto.length > 90 ? q.texto.slice(0, 90) + '…' : q.texto }));
        item.addEventListener('mousedown', function (e) { e.preventDefault(); choose(i); });
        pop.appendChild(item);
      });
      if (!shown.length) pop.appendChild(B.el('p', { class: 'cv-quick-none', text: all && all.length
        ? 'Nenhuma resposta rápida com esse atalho.' : 'Nenhuma resposta rápida ainda. Cadastre em Configurações → Respostas rápidas.' }));
      pop.hidden = false;
      if (shown.length) box.input.setAttribute('aria-activedescendant', 'cv-quick-' + index);
    }
    function update() {
      var m = /^\/(\S*)$/.exec(box.input.value);
      if (!m) { close(); return; }
      var q = fold(m[1]);
      load().then(function (list) {
        if (!/^\//.test(box.input.value)) return;
        shown = list.filter(function (r) { return fold(r.atalho).indexOf(q) === 0 || (q && fold(r.texto).indexOf(q) >= 0); });
        index = 0;
        render();
      });
    }
    box.input.addEventListener('input', update);
    // Closes once the focus has really gone elsewhere (a click on an item keeps it).
    box.input.addEventListener('blur', function () {
      setTimeout(function () { if (document.activeElement !== box.input) close(); }, 150);
    });
    // While the list is open, Enter picks from it and never sends the "/…" typed so far.
    box.keyTaken = function (e) {
      if (pop.hidden && !/^\/\S*$/.test(box.input.value)) return false;
      e.preventDefault();
      if (shown.length) choose(index);
      else update();
      return true;
    };
    box.input.addEventListener('keydown', function (e) {
      if (pop.hidden) return;
      if (e.key === 'Tab' && shown.length) { e.preventDefault(); choose(index); }
      else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        if (!shown.length) return;
        e.preventDefault();
        index = (index + (e.key === 'ArrowDown' ? 1 : shown.length - 1)) % shown.length;
        render();
      } else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
    });
  }

  window.BrenvoSendBox = {
    mount: function (opts) {
      var box = new SendBox(opts);
      QuickReplies(box, opts.form);
      window.BrenvoSendBox.current = box;
      return box;
    },
    current: null
  };
})();
