// The rotation captcha widget: fetch a challenge, show its picture, let the
// visitor turn it upright with the slider, and send the angle.
(function () {
  'use strict';

  var API = '/api/v1/captcha/';

  function el(tag, cls, parent) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (parent) parent.appendChild(e);
    return e;
  }

  // Plain GET without credentials; answers other than 200 are dropped.
  function get(path, params, onJson) {
    var q = Object.keys(params).map(function (k) {
      return encodeURIComponent(k) + '=' + encodeURIComponent(params[k]);
    }).join('&');
    return fetch(API + path + '?' + q, { credentials: 'omit', cache: 'no-store' })
      .then(function (r) { return r.status === 200 ? r.json() : null; })
      .catch(function () { return null; })
      .then(onJson);
  }

  function Captcha(root) {
    var width = Math.min(240, window.innerWidth - 60);
    this.pic = width / 2;
    this.track = width - 20;
    this.travel = this.track - 40;

    var mask = el('div', 'cp-mask', root);
    var modal = el('div', 'cp-modal', mask);
    modal.style.width = width + 'px';
    var close = el('button', 'cp-close', modal);
    close.type = 'button';
    close.setAttribute('aria-label', 'close');
    close.onclick = function () { window.location.reload(); };
    el('p', 'cp-title', modal).textContent = '曜岚安全验证';
    el('p', 'cp-tip', modal).textContent = '拖动圆形滑块使得图片角度为正';

    var pic = el('div', 'cp-pic', modal);
    pic.style.width = pic.style.height = this.pic + 'px';
    var canvas = el('canvas', '', pic);
    var ratio = window.devicePixelRatio || 1;
    canvas.width = canvas.height = Math.round(this.pic * ratio);
    var ok = el('div', 'cp-state ok', pic);
    el('img', '', ok).src = '/static/img/success.svg';
    var bad = el('div', 'cp-state bad', pic);
    el('img', '', bad).src = '/static/img/fail.svg';
    var bar = el('div', 'cp-bar', modal);
    bar.style.width = '';

    var track = el('div', 'cp-track', modal);
    track.style.width = this.track + 'px';
    var fill = el('div', 'cp-fill', track);
    var handle = el('div', 'cp-handle', track);
    handle.textContent = '\u27f3';
    var msg = el('div', 'cp-msg', modal);

    this.modal = modal;
    this.mask = mask;
    this.canvas = canvas;
    this.handle = handle;
    this.fill = fill;
    this.msg = msg;
    this.id = '';
    this.image = null;
    this.x = 0;
    this.busy = false;
    this.bindDrag();
    this.start();
  }

  Captcha.prototype.angle = function () {
    return Math.round(360 * this.x / this.travel);
  };

  Captcha.prototype.draw = function () {
    var c = this.canvas, g = c.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, c.width, c.height);
    if (!this.image) return;
    // Clockwise by the slider's angle about the centre.
    g.translate(c.width / 2, c.height / 2);
    g.rotate(360 * this.x / this.travel * Math.PI / 180);
    g.drawImage(this.image, -c.width / 2, -c.height / 2, c.width, c.height);
  };

  Captcha.prototype.place = function (x) {
    this.x = Math.max(0, Math.min(this.travel, x));
    this.handle.style.left = this.x + 'px';
    this.fill.style.width = (this.x + 20) + 'px';
    this.draw();
  };

  Captcha.prototype.start = function () {
    var self = this;
    this.modal.classList.remove('cp-ok', 'cp-bad');
    this.msg.textContent = '';
    this.image = null;
    this.id = '';
    this.busy = false;
    this.place(0);
    get('info', { t: Date.now() }, function (r) {
      if (!r || r.code !== 0) return;
      self.id = r.msg;
      var img = new Image();
      img.onload = function () {
        if (self.id !== r.msg) return;
        self.image = img;
        self.draw();
        self.modal.setAttribute('data-ready', r.msg);
      };
      img.src = API + 'img?id=' + encodeURIComponent(r.msg);
    });
  };

  Captcha.prototype.bindDrag = function () {
    var self = this, from = null, base = 0, moved = 0;
    var track = this.handle.parentNode;
    this.handle.addEventListener('pointerdown', function (e) {
      if (self.busy || !self.image) return;
      from = e.clientX;
      base = self.x;
      moved = 0;
      track.classList.remove('cp-snap');
      self.handle.setPointerCapture(e.pointerId);
      e.preventDefault();
    });
    this.handle.addEventListener('pointermove', function (e) {
      if (from === null) return;
      moved = Math.max(moved, Math.abs(e.clientX - from));
      self.place(base + e.clientX - from);
    });
    var release = function () {
      if (from === null) return;
      from = null;
      var angle = self.angle();
      if (angle === 0 || moved < 5) {
        track.classList.add('cp-snap');
        self.place(0);
        return;
      }
      self.verify(angle);
    };
    this.handle.addEventListener('pointerup', release);
    this.handle.addEventListener('pointercancel', release);
  };

  Captcha.prototype.verify = function (angle) {
    var self = this;
    this.busy = true;
    get('verify', { id: this.id, angle: angle }, function (r) {
      if (!r) { self.busy = false; return; }
      if (r.code === 0) {
        self.modal.classList.add('cp-ok');
        self.msg.textContent = '验证成功';
        setTimeout(function () {
          self.mask.style.display = 'none';
          window.location.reload();
        }, 1500);
        return;
      }
      self.modal.classList.add('cp-bad');
      self.msg.textContent = '验证失败，请重试';
      setTimeout(function () {
        self.handle.parentNode.classList.add('cp-snap');
        self.start();
      }, 1000);
    });
  };

  function mount() {
    window.captcha = new Captcha(document.getElementById('app'));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
  else mount();
})();
