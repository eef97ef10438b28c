// Runs in the page (Chromium's in the browser tests, WebKit's in the real window): one async function that
// answers every text shown with its contrast, measured against what is really behind it (the photograph
// and its gradient under the translucent surfaces, every background and opacity up the tree).
//
// A text is a direct text node with a letter or a digit (marks such as "⚠" or "•" are not read as words),
// shown, not hidden from assistive technology and not inside a disabled control.  While a dialog is open
// only the top-most dialog's texts count: the rest lies under its overlay.  `marks` names, by CSS
// selector, shapes without text that tell the user something (a step dot): each is measured with its own
// fill as the foreground against what lies behind it.  With `disabled`, the texts of disabled controls
// count too: a choice held for the moment still says which one applies.
async ({ marks = [], disabled = false } = {}) => {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const parse = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#0000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return a === 0 ? [0, 0, 0, 0] : [r, g, b, a / 255];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
  const mix = (x, y, o) => x.map((v, i) => v * o + y[i] * (1 - o));
  const lum = (c) =>
    c
      .map((v) => v / 255)
      .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (x, y) => {
    const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (a + 0.05) / (b + 0.05);
  };

  // The body: the system background, the photograph (centred, covering, fixed) and the gradient.
  const W = innerWidth;
  const H = innerHeight;
  const photo = new Image();
  photo.src = '/background.jpg';
  await photo.decode();
  const body = document.createElement('canvas');
  body.width = W;
  body.height = H;
  const bctx = body.getContext('2d', { willReadFrequently: true });
  const scale = Math.max(W / photo.width, H / photo.height);
  bctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--system-background');
  bctx.fillRect(0, 0, W, H);
  bctx.drawImage(photo, (W - photo.width * scale) / 2, (H - photo.height * scale) / 2, photo.width * scale, photo.height * scale);
  const gradient = bctx.createLinearGradient(0, 0, 0, H);
  gradient.addColorStop(0, '#000000a6');
  gradient.addColorStop(1, '#00000059');
  bctx.fillStyle = gradient;
  bctx.fillRect(0, 0, W, H);
  const pixels = bctx.getImageData(0, 0, W, H).data;
  // The lightest and the darkest of the photograph behind a box: a text must read on both.
  const extremes = (rect) => {
    let light = null;
    let dark = null;
    const x0 = Math.max(0, Math.floor(rect.left));
    const x1 = Math.min(W - 1, Math.ceil(rect.right));
    const y0 = Math.max(0, Math.floor(rect.top));
    const y1 = Math.min(H - 1, Math.ceil(rect.bottom));
    for (let y = y0; y <= y1; y += 3) {
      for (let x = x0; x <= x1; x += 3) {
        const i = (y * W + x) * 4;
        const c = [pixels[i], pixels[i + 1], pixels[i + 2]];
        const l = lum(c);
        if (!light || l > light.l) light = { c, l };
        if (!dark || l < dark.l) dark = { c, l };
      }
    }
    return light ? [light.c, dark.c] : [[0, 0, 0]];
  };

  // The worst contrast of `el` over the photograph behind it: its text colour against everything under it,
  // or (a mark) its own fill against everything under it.
  const contrast = (el, mark) => {
    const chain = [];
    for (let n = el; n && n !== document.body && n !== document.documentElement; n = n.parentElement) chain.unshift(n);
    let worst = Infinity;
    let worstBack = null; // what lies behind the text where it reads worst
    for (const start of extremes(el.getBoundingClientRect())) {
      let bg = start;
      const groups = [];
      for (const n of chain) {
        const s = getComputedStyle(n);
        const o = Number(s.opacity);
        if (o < 1) groups.push({ o, below: bg });
        if (!(mark && n === el)) bg = over(parse(s.backgroundColor), bg);
      }
      const own = getComputedStyle(el);
      let text = over(parse(mark ? own.backgroundColor : own.color), bg);
      let back = bg;
      for (const g of groups.reverse()) {
        text = mix(text, g.below, g.o);
        back = mix(back, g.below, g.o);
      }
      if (ratio(text, back) < worst) {
        worst = ratio(text, back);
        worstBack = back;
      }
    }
    return { ratio: Math.round(worst * 100) / 100, back: `rgb(${worstBack.map((v) => Math.round(v)).join(', ')})` };
  };

  const overlays = [...document.querySelectorAll('.modal-overlay')];
  const scope = overlays.length
    ? overlays
        .sort((a, b) => Number(getComputedStyle(a).zIndex) - Number(getComputedStyle(b).zIndex) || (a.compareDocumentPosition(b) & 4 ? -1 : 1))
        .at(-1)
    : document.body;
  const shown = (el) => {
    if (el.closest('[aria-hidden="true"], option')) return false;
    if (!disabled && el.closest('button:disabled, input:disabled, select:disabled')) return false;
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    const rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  };

  const out = [];
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  const done = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || done.has(el) || !/[\p{L}\p{N}]/u.test(node.textContent)) continue;
    done.add(el);
    if (!shown(el)) continue;
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    out.push({
      text: el.textContent.trim().slice(0, 60),
      where: el.className || el.tagName.toLowerCase(),
      need: size >= 18 ? 3 : 4.5,
      color: style.color,
      ...contrast(el, false),
    });
  }
  // A mark is held to the ratio of text: it says as much as a word would (which step is the current one).
  for (const selector of marks) {
    for (const el of scope.querySelectorAll(selector)) {
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      out.push({ text: `(mark ${selector})`, where: el.className, need: 4.5, color: getComputedStyle(el).backgroundColor, ...contrast(el, true) });
    }
  }
  return out;
}
