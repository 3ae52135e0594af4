// The rotation captcha widget: fetch a challenge, show its picture, let the
// visitor turn it upright with the slider (pointer, touch or keyboard), and
// send the angle.
//
// Plain ES5 without a build step, so that the older browsers still in use on
// phones and office machines can pass: fetch, pointer events and classList
// are used only where they exist.
(function () {
  'use strict';

  var API = '/api/v1/captcha/';
  var TEXT = {
    title: '曜岚安全验证',
    tip: '拖动圆形滑块使得图片角度为正',
    slider: '图片旋转角度',
    keys: '用方向键逐度旋转图片，Page Up 和 Page Down 每次旋转 10 度，Home 和 End 回到两端；图片转正后按回车键提交。',
    picture: '需要转正的图片',
    degrees: ' 度',
    ok: '验证成功',
    bad: '验证失败，请重试',
    next: '已换一张新图片，请重新转正',
    close: '关闭并重新验证',
    old: '您的浏览器版本过旧，无法完成安全验证，请换用较新的浏览器访问本页面。'
  };
  var SMALL_STEP = 1;
  var LARGE_STEP = 10;
  var MAX_ANGLE = 360;

  // A browser without event listeners or canvas gets a notice instead of a
  // widget that cannot work.
  var app = document.getElementById('app');
  if (!document.addEventListener || !document.createElement('canvas').getContext) {
    if (app) {
      var notice = document.createElement('p');
      notice.className = 'cp-noscript';
      notice.appendChild(document.createTextNode(TEXT.old));
      app.appendChild(notice);
    }
    return;
  }

  function el(tag, cls, parent) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (parent) parent.appendChild(e);
    return e;
  }

  function hasClass(e, c) {
    return (' ' + e.className + ' ').indexOf(' ' + c + ' ') >= 0;
  }
  function addClass(e, c) {
    if (!hasClass(e, c)) e.className += (e.className ? ' ' : '') + c;
  }
  function removeClass(e, c) {
    e.className = (' ' + e.className + ' ').replace(' ' + c + ' ', ' ').replace(/^\s+|\s+$/g, '');
  }

  function on(target, type, fn, opts) {
    target.addEventListener(type, fn, opts === undefined ? false : opts);
  }

  var passiveOff = false;
  try {
    var probe = Object.defineProperty({}, 'passive', { get: function () { passiveOff = true; } });
    window.addEventListener('cp-probe', null, probe);
  } catch (e) { /* no options object: touch listeners are never passive there */ }
  var NOT_PASSIVE = passiveOff ? { passive: false } : false;

  // Plain GET without cross-site credentials, as XMLHttpRequest's default:
  // a firewall in front of this page hands the solved client its pass as a
  // cookie on the verify answer, which a fetch that omits credentials would
  // throw away. Answers other than 200 are dropped.
  function get(path, params, onJson) {
    var q = [];
    for (var k in params) {
      if (Object.prototype.hasOwnProperty.call(params, k)) {
        q.push(encodeURIComponent(k) + '=' + encodeURIComponent(params[k]));
      }
    }
    var url = API + path + '?' + q.join('&');
    if (window.fetch) {
      window.fetch(url, { credentials: 'same-origin', cache: 'no-store' })
        .then(function (r) { return r.status === 200 ? r.json() : null; })
        .then(null, function () { return null; })
        .then(onJson);
      return;
    }
    var x = new XMLHttpRequest();
    x.open('GET', url, true);
    x.onreadystatechange = function () {
      if (x.readyState !== 4) return;
      var body = null;
      if (x.status === 200) {
        try { body = JSON.parse(x.responseText); } catch (e) { body = null; }
      }
      onJson(body);
    };
    x.send(null);
  }

  function Captcha(root) {
    var self = this;
    var mask = el('div', 'cp-mask', root);
    var modal = el('div', 'cp-modal', mask);
    modal.setAttribute('role', 'dialog');
    modal.setAttribute('aria-modal', 'true');
    modal.setAttribute('aria-labelledby', 'cp-title');
    modal.setAttribute('aria-describedby', 'cp-tip');
    modal.tabIndex = -1;

    var title = el('h1', 'cp-title', modal);
    title.id = 'cp-title';
    title.textContent = TEXT.title;
    var tip = el('p', 'cp-tip', modal);
    tip.id = 'cp-tip';
    tip.textContent = TEXT.tip;

    var pic = el('div', 'cp-pic', modal);
    var canvas = el('canvas', '', pic);
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', TEXT.picture);
    var ok = el('div', 'cp-state ok', pic);
    var okImg = el('img', '', ok);
    okImg.alt = '';
    okImg.src = '/static/img/success.svg';
    var bad = el('div', 'cp-state bad', pic);
    var badImg = el('img', '', bad);
    badImg.alt = '';
    badImg.src = '/static/img/fail.svg';
    var bar = el('div', 'cp-bar', modal);
    bar.setAttribute('aria-hidden', 'true');

    var track = el('div', 'cp-track', modal);
    var fill = el('div', 'cp-fill', track);
    var handle = el('div', 'cp-handle', track);
    handle.tabIndex = 0;
    handle.setAttribute('role', 'slider');
    handle.setAttribute('aria-label', TEXT.slider);
    handle.setAttribute('aria-describedby', 'cp-keys');
    handle.setAttribute('aria-valuemin', '0');
    handle.setAttribute('aria-valuemax', String(MAX_ANGLE));
    handle.setAttribute('aria-orientation', 'horizontal');
    var keys = el('p', 'cp-hidden', modal);
    keys.id = 'cp-keys';
    keys.textContent = TEXT.keys;

    // Announces the outcome and every new challenge to screen readers.
    var msg = el('p', 'cp-msg', modal);
    msg.setAttribute('role', 'status');
    msg.setAttribute('aria-live', 'polite');
    msg.setAttribute('aria-atomic', 'true');

    // Last in the tab order so that Tab from the dialog reaches the slider first.
    var close = el('button', 'cp-close', modal);
    close.type = 'button';
    close.setAttribute('aria-label', TEXT.close);
    close.title = TEXT.close;
    on(close, 'click', function () { window.location.reload(); });

    this.modal = modal;
    this.mask = mask;
    this.pic = pic;
    this.canvas = canvas;
    this.track = track;
    this.handle = handle;
    this.fill = fill;
    this.msg = msg;
    this.id = '';
    this.image = null;
    this.x = 0;
    this.travel = 0;
    this.ratio = 0;
    this.busy = false;
    this.dragging = false;
    this.retry = false;
    this.layout();
    this.bindDrag();
    this.bindKeys();
    on(window, 'resize', function () { self.layout(); });
    this.start();
  }

  // Sizes follow the viewport, so a phone, a zoomed page or a rotated screen
  // gets a widget that fits; the chosen angle survives a change of size.
  Captcha.prototype.layout = function () {
    var view = window.innerWidth || document.documentElement.clientWidth || 300;
    var width = Math.max(160, Math.min(240, view - 60));
    var travel = width - 20 - 40;
    // Zooming changes the pixel ratio: redraw sharp at the new one.
    var ratio = window.devicePixelRatio || 1;
    if (travel === this.travel && ratio === this.ratio) return;
    var angle = this.travel ? 360 * this.x / this.travel : 0;
    this.travel = travel;
    this.ratio = ratio;
    this.modal.style.width = width + 'px';
    this.pic.style.width = this.pic.style.height = width / 2 + 'px';
    this.track.style.width = width - 20 + 'px';
    this.canvas.width = this.canvas.height = Math.round(width / 2 * ratio);
    this.place(angle * travel / 360);
  };

  Captcha.prototype.angle = function () {
    return Math.round(360 * this.x / this.travel);
  };

  Captcha.prototype.ready = function () {
    return !!this.image && !this.busy;
  };

  Captcha.prototype.draw = function () {
    var c = this.canvas, g = c.getContext && c.getContext('2d');
    if (!g) return;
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
    var angle = this.angle();
    this.handle.setAttribute('aria-valuenow', String(angle));
    this.handle.setAttribute('aria-valuetext', angle + TEXT.degrees);
    this.draw();
  };

  Captcha.prototype.setBusy = function (busy) {
    this.busy = busy;
    this.handle.setAttribute('aria-disabled', this.ready() ? 'false' : 'true');
  };

  Captcha.prototype.start = function () {
    var self = this;
    removeClass(this.modal, 'cp-ok');
    removeClass(this.modal, 'cp-bad');
    this.modal.removeAttribute('data-ready');
    this.msg.textContent = '';
    this.image = null;
    this.id = '';
    this.setBusy(false);
    this.place(0);
    get('info', { t: new Date().getTime() }, function (r) {
      if (!r || r.code !== 0) return;
      self.id = r.msg;
      var img = new Image();
      img.onload = function () {
        if (self.id !== r.msg) return;
        self.image = img;
        self.setBusy(false);
        self.draw();
        if (self.retry) self.msg.textContent = TEXT.next;
        self.modal.setAttribute('data-ready', r.msg);
      };
      img.src = API + 'img?id=' + encodeURIComponent(r.msg);
    });
  };

  Captcha.prototype.snapBack = function () {
    addClass(this.track, 'cp-snap');
    this.place(0);
  };

  Captcha.prototype.bindDrag = function () {
    var self = this, from = null, base = 0, moved = 0;
    var handle = this.handle;

    function begin(clientX) {
      if (!self.ready()) return false;
      from = clientX;
      base = self.x;
      moved = 0;
      removeClass(self.track, 'cp-snap');
      return true;
    }
    function move(clientX) {
      if (from === null) return;
      moved = Math.max(moved, Math.abs(clientX - from));
      self.place(base + clientX - from);
    }
    function end() {
      if (from === null) return;
      from = null;
      var angle = self.angle();
      if (angle === 0 || moved < 5) {
        self.snapBack();
        return;
      }
      self.verify(angle);
    }

    if (window.PointerEvent) {
      on(handle, 'pointerdown', function (e) {
        if (!begin(e.clientX)) return;
        handle.focus();
        if (handle.setPointerCapture) handle.setPointerCapture(e.pointerId);
        e.preventDefault();
      });
      on(handle, 'pointermove', function (e) { move(e.clientX); });
      on(handle, 'pointerup', end);
      on(handle, 'pointercancel', end);
      return;
    }
    // Older browsers: mouse events on the document (no pointer capture) and
    // touch events on the handle.
    on(handle, 'mousedown', function (e) {
      if (!begin(e.clientX)) return;
      handle.focus();
      e.preventDefault();
    });
    on(document, 'mousemove', function (e) { move(e.clientX); });
    on(document, 'mouseup', end);
    on(handle, 'touchstart', function (e) {
      if (e.touches.length === 1 && begin(e.touches[0].clientX)) e.preventDefault();
    }, NOT_PASSIVE);
    on(handle, 'touchmove', function (e) {
      if (from === null) return;
      move(e.touches[0].clientX);
      e.preventDefault();
    }, NOT_PASSIVE);
    on(handle, 'touchend', end);
    on(handle, 'touchcancel', end);
  };

  // Keys of the ARIA slider pattern; older browsers name some keys differently
  // or only give the key code.
  var KEYS = {
    ArrowRight: 'up', Right: 'up', ArrowUp: 'up', Up: 'up',
    ArrowLeft: 'down', Left: 'down', ArrowDown: 'down', Down: 'down',
    PageUp: 'pageup', PageDown: 'pagedown', Home: 'home', End: 'end', Enter: 'enter'
  };
  var KEY_CODES = {
    39: 'up', 38: 'up', 37: 'down', 40: 'down',
    33: 'pageup', 34: 'pagedown', 36: 'home', 35: 'end', 13: 'enter'
  };

  Captcha.prototype.bindKeys = function () {
    var self = this;
    // In a short window (a zoomed page) bring the whole slider and the message
    // under it into view, not just the corner of the handle the browser shows.
    on(this.handle, 'focus', function () {
      var view = window.innerHeight || document.documentElement.clientHeight;
      var below = self.msg.getBoundingClientRect().bottom + 6 - view;
      var room = self.track.getBoundingClientRect().top - 6;
      if (below > 0) self.mask.scrollTop += Math.min(below, Math.max(0, room));
    });
    on(this.handle, 'keydown', function (e) {
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      var action = KEYS[e.key] || (e.key ? null : KEY_CODES[e.keyCode]);
      if (!action) return;
      // The page must not scroll under the slider, whether or not it can move now.
      if (e.preventDefault) e.preventDefault();
      if (!self.ready()) return;
      var angle = self.angle();
      if (action === 'enter') {
        if (angle !== 0) self.verify(angle);
        return;
      }
      if (action === 'up') angle += SMALL_STEP;
      else if (action === 'down') angle -= SMALL_STEP;
      else if (action === 'pageup') angle += LARGE_STEP;
      else if (action === 'pagedown') angle -= LARGE_STEP;
      else if (action === 'home') angle = 0;
      else if (action === 'end') angle = MAX_ANGLE;
      angle = Math.max(0, Math.min(MAX_ANGLE, angle));
      removeClass(self.track, 'cp-snap');
      self.place(angle * self.travel / 360);
    });
  };

  Captcha.prototype.verify = function (angle) {
    var self = this;
    this.setBusy(true);
    get('verify', { id: this.id, angle: angle }, function (r) {
      if (!r) { self.setBusy(false); return; }
      if (r.code === 0) {
        addClass(self.modal, 'cp-ok');
        self.msg.textContent = TEXT.ok;
        setTimeout(function () {
          self.mask.style.display = 'none';
          window.location.reload();
        }, 1500);
        return;
      }
      addClass(self.modal, 'cp-bad');
      self.msg.textContent = TEXT.bad;
      self.retry = true;
      setTimeout(function () {
        self.snapBack();
        self.start();
      }, 1000);
    });
  };

  function mount() {
    if (!app) return;
    window.captcha = new Captcha(app);
    // Screen readers read the dialog's title and instruction when it takes focus.
    window.captcha.modal.focus();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
  else mount();
})();
