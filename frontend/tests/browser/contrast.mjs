// The contrast of every text on the page, measured against what is really behind it: the photograph and
// its gradient under the translucent surfaces, every background and opacity up the tree.

/** Waits until the fades and slides have ended (endless pulses excepted). */
export async function settled(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

// Runs in the page: every text with its contrast.  A text is a direct text node with a letter or a digit
// (marks such as "⚠" or "•" are not read as words), shown, not hidden from assistive technology and not
// inside a disabled control.  While a dialog is open only the top-most dialog's texts count: the rest lies
// under its overlay.
export async function measure(page) {
  return page.evaluate(async () => {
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

    const overlays = [...document.querySelectorAll('.modal-overlay')];
    const scope = overlays.length
      ? overlays.sort((a, b) => Number(getComputedStyle(a).zIndex) - Number(getComputedStyle(b).zIndex) || (a.compareDocumentPosition(b) & 4 ? -1 : 1)).at(-1)
      : document.body;

    const out = [];
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    const done = new Set();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || done.has(el) || !/[\p{L}\p{N}]/u.test(node.textContent)) continue;
      done.add(el);
      if (el.closest('[aria-hidden="true"], button:disabled, input:disabled, select:disabled, option')) continue;
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      const style = getComputedStyle(el);
      const chain = [];
      for (let n = el; n && n !== document.body && n !== document.documentElement; n = n.parentElement) chain.unshift(n);
      let worst = Infinity;
      let worstBack = null; // what lies behind the text where it reads worst
      for (const start of extremes(rect)) {
        let bg = start;
        const groups = [];
        for (const n of chain) {
          const s = getComputedStyle(n);
          const o = Number(s.opacity);
          if (o < 1) groups.push({ o, below: bg });
          bg = over(parse(s.backgroundColor), bg);
        }
        const fg = parse(style.color);
        let text = over(fg, bg);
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
      const size = parseFloat(style.fontSize);
      out.push({
        text: node.textContent.trim().slice(0, 60),
        where: el.className || el.tagName.toLowerCase(),
        ratio: Math.round(worst * 100) / 100,
        need: size >= 18 ? 3 : 4.5,
        color: style.color,
        back: `rgb(${worstBack.map((v) => Math.round(v)).join(', ')})`,
      });
    }
    return out;
  });
}

/** The texts of `results` (from measure) that read below their ratio. */
export function short_of_ratio(results) {
  return results.filter((r) => r.ratio < r.need);
}
