// The launcher page and in-stream menu of Quillon.
//
// The page keeps no data of its own: it draws everything from the last state object the client
// pushed ({"type":"state","state":...}) and changes the client only by posting commands
// ({"cmd":...}). What it remembers between pushes is only how it is being looked at: the open view,
// an open dialog and what is typed into it, how much of a long list is shown.
//
// Every text that comes from the state reaches the document as a text node or an attribute value;
// nothing from the state is ever parsed as markup.

'use strict';

(() => {
  const host = window.chrome && window.chrome.webview;

  function send(message) {
    if (host) host.postMessage(message);
  }

  // ---------------------------------------------------------------------------------------------
  // Reading the state defensively: a missing member or one of the wrong type reads as empty.

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const obj = (v) => (isObj(v) ? v : {});
  const arr = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (typeof v === 'string' ? v : '');
  const num = (v, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  const flag = (v) => v === true;
  const at = (root, path) => {
    let v = root;
    for (const part of path.split('/').filter(Boolean)) v = isObj(v) ? v[part] : undefined;
    return v;
  };

  // ---------------------------------------------------------------------------------------------
  // Building elements. Children that are strings become text nodes.

  function h(tag, props, ...kids) {
    const el = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') el.className = value;
        else if (key === 'text') el.textContent = String(value);
        else if (key === 'fk') el.dataset.fk = value;
        else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
        else if (key === 'value' || key === 'checked' || key === 'disabled') el[key] = value;
        else el.setAttribute(key, value === true ? '' : String(value));
      }
    }
    for (const kid of kids.flat(Infinity)) {
      if (kid === null || kid === undefined || kid === false) continue;
      el.append(kid instanceof Node ? kid : String(kid));
    }
    return el;
  }

  function button(label, onclick, opts = {}) {
    return h('button', {type: 'button', class: opts.cls, fk: opts.fk, disabled: opts.disabled === true,
                        title: opts.title, onclick}, label);
  }

  const fmt = (v, digits = 1) => num(v).toFixed(digits);

  // ---------------------------------------------------------------------------------------------
  // Key names of the packed key code: bits 0-7 the virtual key, bit 8 Ctrl, bit 9 Alt, bit 10 Shift.

  const keyNames = {
    8: 'Backspace', 9: 'Tab', 13: 'Enter', 19: 'Pause', 20: 'Caps Lock', 27: 'Esc', 32: 'Space',
    33: 'Page Up', 34: 'Page Down', 35: 'End', 36: 'Home', 37: 'Left', 38: 'Up', 39: 'Right', 40: 'Down',
    44: 'Print Screen', 45: 'Insert', 46: 'Delete', 106: 'Num *', 107: 'Num +', 109: 'Num -', 110: 'Num .',
    111: 'Num /', 144: 'Num Lock', 145: 'Scroll Lock', 186: ';', 187: '=', 188: ',', 189: '-', 190: '.',
    191: '/', 192: '`', 219: '[', 220: '\\', 221: ']', 222: "'",
  };

  function keyName(code) {
    code = Math.trunc(num(code));
    if (code <= 0) return 'None';
    const vk = code & 0xFF;
    let name = keyNames[vk];
    if (!name && vk >= 65 && vk <= 90) name = String.fromCharCode(vk);
    if (!name && vk >= 48 && vk <= 57) name = String.fromCharCode(vk);
    if (!name && vk >= 96 && vk <= 105) name = 'Num ' + (vk - 96);
    if (!name && vk >= 112 && vk <= 135) name = 'F' + (vk - 111);
    if (!name) name = 'Key ' + vk;
    const parts = [];
    if (code & 0x100) parts.push('Ctrl');
    if (code & 0x200) parts.push('Alt');
    if (code & 0x400) parts.push('Shift');
    parts.push(name);
    return parts.join('+');
  }

  // ---------------------------------------------------------------------------------------------
  // How the page is being looked at (never data of the client).

  let S = null;        // the last state object
  let lastText = '';   // its JSON text, to skip pushes that change nothing
  const ui = {
    view: 'consoles',
    showHidden: false,
    recentLimit: 100,
    consoleLimit: 200,
    dialog: null,      // {kind: 'link' | 'forget', ...}
    recording: null,   // the hotkey slot waiting for its key
    keyClash: '',      // why the last key pressed while recording was not taken
    pickName: '',
    // Error lines the user has seen and left by changing the view: kept out of sight until the
    // client's text changes (a new error shows again).
    seenErrors: {status: '', overclock: ''},
  };

  // Whether an error line with this text, kept under `slot` of ui.seenErrors, is to be shown.
  function showError(slot, text) {
    if (text !== ui.seenErrors[slot]) ui.seenErrors[slot] = '';
    return text !== '' && ui.seenErrors[slot] === '';
  }

  const views = [
    ['consoles', 'Consoles'], ['games', 'Games'], ['settings', 'Settings'], ['effects', 'Effects'],
    ['devices', 'Devices'], ['account', 'Account'],
  ];

  // ---------------------------------------------------------------------------------------------
  // Theme: the client's "ui" settings, resolved as the client resolves them for its own screens.

  const hexColour = (text) => (/^#[0-9a-fA-F]{6}$/.test(text) ? text : '');
  function luminance(hex) {
    const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  }

  function applyTheme() {
    const u = obj(at(S, 'settings/ui'));
    const theme = str(u.theme);
    let dark = theme === 'dark' ||
        (theme !== 'light' && !(window.matchMedia && matchMedia('(prefers-color-scheme: light)').matches));
    const background = hexColour(str(u.background));
    if (background) dark = luminance(background) <= 0.2;
    const root = document.documentElement;
    root.dataset.theme = dark ? 'dark' : 'light';
    const accent = hexColour(str(u.accent));
    if (accent) {
      root.style.setProperty('--accent', accent);
      root.style.setProperty('--accent-text', luminance(accent) > 0.55 ? '#000000' : '#ffffff');
    } else {
      root.style.removeProperty('--accent');
      root.style.removeProperty('--accent-text');
    }
    if (background) root.style.setProperty('--bg', background);
    else root.style.removeProperty('--bg');
    document.body.classList.toggle('in-stream', flag(at(S, 'stream/active')));
  }

  // ---------------------------------------------------------------------------------------------
  // Settings controls: each writes one JSON pointer of the settings with "set".

  function setSetting(path, value) {
    send({cmd: 'set', path, value});
  }

  function choiceControl(path, options, fk) {
    const current = at(S, 'settings' + path);
    const list = options.slice();
    if (current !== undefined && !list.some(([v]) => v === current) &&
        (typeof current === 'string' || typeof current === 'number')) {
      list.push([current, String(current)]);
    }
    const select = h('select', {fk: fk || 'set:' + path, 'aria-label': path,
      onchange: () => setSetting(path, list[Number(select.value)][0])},
    list.map(([value, label, disabled], i) => h('option', {value: String(i), disabled: disabled === true}, label)));
    const index = list.findIndex(([v]) => v === current);
    select.value = String(index);
    if (index < 0) select.disabled = true;
    return select;
  }

  function boolControl(path, fk) {
    const current = at(S, 'settings' + path);
    const box = h('input', {type: 'checkbox', fk: fk || 'set:' + path, 'aria-label': path,
      checked: current === true, disabled: typeof current !== 'boolean',
      onchange: () => setSetting(path, box.checked)});
    return box;
  }

  function numberControl(path, {min, max, step, integer, percent, slider}) {
    const current = at(S, 'settings' + path);
    const known = typeof current === 'number';
    const shown = h('span', {class: 'muted'}, known ? (percent ? Math.round(current * 100) + ' %' : String(current)) : '—');
    const input = h('input', {type: slider ? 'range' : 'number', min, max, step, fk: 'set:' + path,
      'aria-label': path, value: known ? String(current) : '', disabled: !known,
      oninput: () => { if (slider) shown.textContent = percent ? Math.round(input.value * 100) + ' %' : input.value; },
      onchange: () => {
        let v = Number(input.value);
        if (!Number.isFinite(v)) return;
        v = Math.min(max, Math.max(min, v));
        setSetting(path, integer ? Math.round(v) : v);
      }});
    return slider ? [input, shown] : [input];
  }

  function colourControl(path) {
    const current = hexColour(str(at(S, 'settings' + path)));
    const input = h('input', {type: 'color', fk: 'set:' + path, 'aria-label': path,
      value: current || '#1f8cff', onchange: () => setSetting(path, input.value)});
    return [input, h('span', {class: 'muted'}, current || 'default'),
            button('Default', () => setSetting(path, ''), {fk: 'set:' + path + ':default', disabled: !current})];
  }

  function row(label, controls, note) {
    return h('div', {class: 'row'}, h('div', {class: 'label'}, label),
             h('div', {class: 'control'}, controls, note ? h('span', {class: note.cls || 'cost'}, note.text) : null));
  }

  const upscalers = [
    ['off', 'Off (bilinear, cheapest)', 'GPU cost: none'],
    ['rtx_vsr', 'RTX Video Super Resolution (AI)', 'GPU cost: high, on the video engine; needs an NVIDIA RTX GPU'],
    ['fsr1', 'AMD FSR 1', 'GPU cost: low'],
    ['nis', 'NVIDIA Image Scaling', 'GPU cost: low'],
    ['lanczos', 'Lanczos-3', 'GPU cost: low to medium'],
  ];
  const frameGens = [
    ['off', 'Off', 'No generated frames'],
    ['flow_interp', 'Interpolation (optical flow)', 'Adds about one frame of latency; GPU cost: medium'],
    ['nv_fruc', 'NVIDIA frame interpolation', 'Adds about one frame of latency; needs an NVIDIA GPU'],
    ['rife_tensorrt', 'RIFE (TensorRT)', 'Adds about one frame of latency; GPU cost: high'],
    ['rife_directml', 'RIFE (DirectML)', 'Adds about one frame of latency; GPU cost: high'],
    ['extrapolation', 'Extrapolation', 'No added latency; GPU cost: medium'],
  ];

  function costOf(table, value) {
    const hit = table.find(([v]) => v === value);
    return hit ? {text: hit[2]} : null;
  }

  function settingsView() {
    const caps = obj(S.caps);
    const post = obj(at(S, 'settings/post'));
    const preset = str(at(S, 'settings/preset'));
    const presets = [['turbo', 'Turbo'], ['competitive', 'Competitive'], ['balanced', 'Balanced'], ['story', 'Story'],
                     ['smooth', 'Smooth'], ['custom', 'Custom']];
    const warnHdr = str(post.hdr) === 'passthrough' && !flag(caps.hdrDisplay)
        ? {text: 'This display is not in HDR mode: the picture is shown in SDR.'}
        : str(post.hdr) === 'rtx_hdr' && !flag(caps.rtxVsr) ? {cls: 'warn', text: 'Needs an NVIDIA RTX GPU.'} : null;
    const upscalerNote = str(post.upscaler) === 'rtx_vsr' && !flag(caps.rtxVsr)
        ? {cls: 'warn', text: 'RTX Video is not available on this PC: a plain scaler is used.'}
        : costOf(upscalers, str(post.upscaler));

    return [
      h('h2', null, 'Settings'),
      h('h3', null, 'Preset'),
      h('div', {class: 'presets'}, presets.map(([word, label]) =>
        button(label, () => send({cmd: 'preset', value: word}),
               {cls: preset === word ? 'primary' : '', fk: 'preset:' + word}))),

      h('h3', null, 'Stream'),
      h('div', {class: 'rows'},
        row('Video codec', choiceControl('/stream/codec', [['h264', 'H.264'], ['hevc', 'HEVC (H.265)']]),
            flag(caps.hevc) ? null : {cls: 'warn', text: 'This PC cannot decode HEVC in hardware.'}),
        row('Resolution', choiceControl('/stream/resolution', [[720, '720p'], [1080, '1080p']])),
        row('Bitrate at home (kbit/s)', numberControl('/stream/bitrateKbps',
            {min: 2000, max: 100000, step: 1000, integer: true})),
        row('Bitrate over the internet (kbit/s)', numberControl('/stream/internetBitrateKbps',
            {min: 2000, max: 100000, step: 1000, integer: true})),
        row('Jitter buffer', choiceControl('/stream/jitter',
            [['off', 'Off (lowest latency)'], ['adaptive', 'Adaptive'], ['smooth', 'Smooth']])),
        row('HDR stream', [boolControl('/stream/hdr')],
            flag(caps.hdrStream) ? null : {cls: 'warn', text: 'This PC cannot decode 10-bit HEVC.'}),
        row('Decoder', choiceControl('/decoder', [['auto', 'Automatic'], ['nvdec', 'NVIDIA NVDEC', !flag(caps.nvdec)],
            ['windows', 'System hardware decoder'], ['windows_safe', 'System decoder (copy through memory)'],
            ['software', 'Software (CPU)']]), {text: 'In use: ' + (str(caps.decoder) || 'none')})),

      h('h3', null, 'Picture'),
      h('div', {class: 'rows'},
        row('Upscaler', choiceControl('/post/upscaler', upscalers.map(([v, l]) =>
            [v, l, v === 'rtx_vsr' && !flag(caps.rtxVsr)])), upscalerNote),
        row('RTX VSR quality', numberControl('/post/rtxVsrQuality', {min: 1, max: 4, step: 1, integer: true, slider: true})),
        row('Artifact cleanup', choiceControl('/post/cleanup', [['off', 'Off'], ['deband', 'Deband'], ['deblock', 'Deblock']]),
            str(post.cleanup) === 'off' ? {text: 'GPU cost: none'} : {text: 'GPU cost: low'}),
        row('Cleanup strength', numberControl('/post/cleanupStrength', {min: 0, max: 1, step: 0.05, slider: true, percent: true})),
        row('Sharpening', choiceControl('/post/sharpening', [['off', 'Off'], ['rcas', 'RCAS'], ['cas', 'CAS']]),
            str(post.sharpening) === 'off' ? {text: 'GPU cost: none'} : {text: 'GPU cost: low'}),
        row('Sharpness', numberControl('/post/sharpness', {min: 0, max: 1, step: 0.05, slider: true, percent: true})),
        row('HDR', choiceControl('/post/hdr', [['off', 'Off'], ['passthrough', 'Pass HDR through'],
            ['sdr_tonemap', 'Tone-map HDR to SDR'], ['rtx_hdr', 'RTX Video HDR', !flag(caps.rtxVsr)]]), warnHdr),
        row('HDR content peak (nits)', numberControl('/post/hdrContentPeakNits', {min: 100, max: 10000, step: 50})),
        row('Frame generation', choiceControl('/post/frameGen', frameGens.map(([v, l]) => [v, l])),
            costOf(frameGens, str(post.frameGen))),
        row('Generated frames per real frame', choiceControl('/post/frameGenMultiplier',
            [[0, 'Automatic'], [1, '1'], [2, '2'], [3, '3']])),
        row('Target frame rate (0 = display)', numberControl('/post/frameGenTargetFps', {min: 0, max: 500, step: 1})),
        row('Hardware motion estimation', [boolControl('/post/frameGenHwFlow')]),
        row('Skip scene cuts', [boolControl('/post/frameGenSceneCutDetect')]),
        row('Pause on packet loss / stalls', [boolControl('/post/frameGenAutoDisableOnJitter')])),

      h('h3', null, 'Display'),
      h('div', {class: 'rows'},
        row('Window', choiceControl('/display/windowMode', [['windowed', 'Windowed'], ['borderless', 'Borderless fullscreen']]),
            null),
        row('Full screen now', [button(flag(at(S, 'window/fullscreen')) ? 'Leave full screen' : 'Full screen',
            () => send({cmd: 'fullscreen'}), {fk: 'fullscreen'})]),
        row('Frame pacing', choiceControl('/display/vrrPacing',
            [['lowest_latency', 'Lowest latency'], ['balanced', 'Balanced'], ['smoothest', 'Smoothest']])),
        row('Low-latency mode', choiceControl('/display/lowLatency', [['off', 'Off'], ['auto', 'Automatic'],
            ['reflex', 'NVIDIA Reflex', !flag(caps.reflex)], ['antilag2', 'AMD Anti-Lag 2']])),
        row('Allow tearing', [boolControl('/display/allowTearing')],
            flag(caps.tearing) ? null : {cls: 'warn', text: 'This display does not support tearing.'})),

      h('h3', null, 'Controller'),
      h('div', {class: 'rows'},
        row('Read the DualSense directly', [boolControl('/input/directHid')]),
        row('Stick updates per second (0 = all)', numberControl('/input/analogSendLimitHz',
            {min: 0, max: 1000, step: 50, integer: true})),
        row('Haptics', [boolControl('/input/haptics')]),
        row('Haptics strength', numberControl('/input/hapticsStrength', {min: 0, max: 2, step: 0.05, slider: true, percent: true})),
        row('Plain rumble when haptics are not available', [boolControl('/input/hapticsRumbleFallback')]),
        row('Adaptive triggers', [boolControl('/input/adaptiveTriggers')])),

      h('h3', null, 'Sound'),
      h('div', {class: 'rows'},
        row('Volume', numberControl('/audio/volume', {min: 0, max: 1, step: 0.01, slider: true, percent: true})),
        row('Muted', [boolControl('/audio/muted'), button('Toggle mute', () => send({cmd: 'mute'}), {fk: 'mute'})])),

      h('h3', null, 'Performance overlay and session log'),
      h('div', {class: 'rows'},
        row('Overlay', choiceControl('/perf/mode', [['off', 'Off'], ['minimal', 'Minimal'], ['compact', 'Compact'],
            ['full', 'Full'], ['graphs', 'Graphs']])),
        row('Corner', choiceControl('/perf/corner', [['top_left', 'Top left'], ['top_right', 'Top right'],
            ['bottom_left', 'Bottom left'], ['bottom_right', 'Bottom right']])),
        row('Overlay size', numberControl('/perf/scale', {min: 0.5, max: 3, step: 0.1, slider: true})),
        row('Overlay opacity', numberControl('/perf/opacity', {min: 0, max: 1, step: 0.05, slider: true, percent: true})),
        row('Latency warning above (ms)', numberControl('/perf/latencyWarnMs', {min: 1, max: 500, step: 1})),
        row('Latency bad above (ms)', numberControl('/perf/latencyBadMs', {min: 1, max: 500, step: 1})),
        row('Write a session log', [boolControl('/perf/sessionLog'),
            button('Open the logs folder', () => send({cmd: 'openLogs'}), {fk: 'openLogs'})]),
        row('Show a summary after a session', [boolControl('/perf/sessionSummary')]),
        row('Mark stutters', [boolControl('/perf/stutterMarkers')])),

      h('h3', null, 'Look and start'),
      h('div', {class: 'rows'},
        row('Theme', choiceControl('/ui/theme', [['system', 'Like the system'], ['dark', 'Dark'], ['light', 'Light']])),
        row('Accent colour', colourControl('/ui/accent')),
        row('Background colour', colourControl('/ui/background')),
        row('Menu during a stream', choiceControl('/ui/streamMenu', [['full', 'Full (this page)'], ['minimal', 'Compact']])),
        row('Start with the system', [h('input', {type: 'checkbox', fk: 'autostart', 'aria-label': 'autostart',
            checked: flag(S.autostart), onchange: (e) => send({cmd: 'autostart', on: e.target.checked})})]),
        row('Settings per game', [boolControl('/gameProfiles')]),
        row('Look for updates', [boolControl('/checkUpdates')])),

      h('h3', null, 'Hotkeys'),
      hotkeyRows(),
    ];
  }

  const hotkeySlots = [
    ['menu', 'Menu'], ['stats', 'Performance overlay'], ['compare', 'Compare with the raw picture'], ['mute', 'Mute'],
    ['fullscreen', 'Full screen'], ['disconnect', 'Disconnect'], ['nextMode', 'Next game mode'], ['turbo', 'Turbo'],
    ['competitive', 'Competitive'], ['balanced', 'Balanced'], ['story', 'Story'], ['smooth', 'Smooth'],
  ];

  // The order in which the client matches a pressed key against the slots: of two slots on one
  // key only the first ever acts.
  const hotkeyMatchOrder = ['menu', 'mute', 'fullscreen', 'stats', 'compare', 'disconnect', 'nextMode', 'turbo',
                            'competitive', 'balanced', 'story', 'smooth'];
  const hotkeyLabel = (slot) => (hotkeySlots.find(([s]) => s === slot) || [slot, slot])[1];

  // The key a slot answers to, 0 for none, as the client counts it: a slot that is off answers to
  // nothing, the menu always answers, to F1 when it has no key of its own.
  function activeKey(slot, key, on) {
    key = Math.trunc(num(key));
    const pressable = key > 0 && (key & ~0x7FF) === 0 && (key & 0xFF) !== 0;
    if (slot === 'menu') return pressable ? key : 112;
    return flag(on) && pressable ? key : 0;
  }

  // The slot, other than `slot`, that already answers to `code`; '' when none does.
  function keyHolder(slot, code) {
    if (!code) return '';
    for (const other of hotkeyMatchOrder) {
      if (other === slot) continue;
      const entry = obj(at(S, 'settings/hotkeys/' + other));
      if (activeKey(other, entry.key, entry.on) === code) return other;
    }
    return '';
  }

  function hotkeyRows() {
    return h('div', {class: 'rows'}, hotkeySlots.map(([slot, label]) => {
      const entry = at(S, 'settings/hotkeys/' + slot);
      if (!isObj(entry)) return row(label, [h('span', {class: 'muted'}, '—')]);
      const recording = ui.recording === slot;
      // A key stored twice (an older settings file): say which slot takes it, on the one that never acts.
      const code = activeKey(slot, entry.key, entry.on);
      const holder = keyHolder(slot, code);
      const shadowed = holder && hotkeyMatchOrder.indexOf(holder) < hotkeyMatchOrder.indexOf(slot);
      let note = null;
      if (recording && ui.keyClash) note = {cls: 'warn key-note', text: ui.keyClash};
      else if (shadowed) note = {cls: 'warn key-note', text: hotkeyLabel(holder) + ' has this key too and takes it first.'};
      return row(label, [
        h('span', {class: recording ? 'key-name warn' : 'key-name'},
          recording ? 'Press a key… (Esc cancels)' : keyName(entry.key)),
        h('input', {type: 'checkbox', fk: 'hotkey:' + slot + ':on', 'aria-label': slot + ' on', checked: flag(entry.on),
          onchange: (e) => setSetting('/hotkeys/' + slot + '/on', e.target.checked)}),
        recording
          ? button('Cancel', () => stopRecording(), {fk: 'hotkey:' + slot + ':record', cls: 'key-button'})
          : button('Record', () => startRecording(slot), {fk: 'hotkey:' + slot + ':record', cls: 'key-button'}),
        button('Clear', () => setSetting('/hotkeys/' + slot, {key: 0, on: false}),
               {fk: 'hotkey:' + slot + ':clear', cls: 'key-button', disabled: num(entry.key) === 0}),
      ], note);
    }));
  }

  function startRecording(slot) {
    ui.recording = slot;
    ui.keyClash = '';
    send({cmd: 'capture', on: true});
    render();
  }

  function stopRecording() {
    if (!ui.recording) return;
    ui.recording = null;
    ui.keyClash = '';
    send({cmd: 'capture', on: false});
    render();
  }

  function onHostKey(code) {
    if (!ui.recording) return;
    const slot = ui.recording;
    code = Math.trunc(num(code));
    if (code === 27) {  // plain Escape cancels
      stopRecording();
      return;
    }
    // A key another slot answers to would never reach this one: say so and wait for another key.
    // The client refuses such a change too; this only spares the round trip.
    const holder = keyHolder(slot, activeKey(slot, code, true));
    if (holder) {
      ui.keyClash = keyName(code) + ' is already the key of ' + hotkeyLabel(holder) +
                    '. Press another key, or clear it from ' + hotkeyLabel(holder) + ' first.';
      render();
      return;
    }
    ui.recording = null;
    ui.keyClash = '';
    send({cmd: 'set', path: '/hotkeys/' + slot, value: {key: code, on: true}});
    send({cmd: 'capture', on: false});
    render();
  }

  // ---------------------------------------------------------------------------------------------
  // Consoles

  function consoleCard(c, i, account) {
    const name = str(c.name) || 'Console';
    const mac = str(c.mac);
    const state = str(c.state) || 'unknown';
    const linked = flag(c.linked);
    const stateText = {on: 'On', rest: 'Rest mode', away: 'Not on this network', unknown: 'Unknown'}[state] || 'Unknown';
    const fk = 'console:' + i;
    const actions = [];
    if (linked) {
      actions.push(button(state === 'on' ? 'Play' : 'Wake and play',
                          () => send({cmd: 'launch', mac, remote: false, game: ''}), {cls: 'primary', fk: fk + ':play'}));
      if (flag(account.canInternet)) {
        actions.push(button('Play over the internet', () => send({cmd: 'launch', mac, remote: true, game: ''}),
                            {fk: fk + ':remote'}));
      }
    } else {
      actions.push(button('Link', () => openLink(name, str(c.address), num(c.target, 1000100)),
                          {cls: 'primary', fk: fk + ':link'}));
    }
    if (!flag(c.selected)) actions.push(button('Select', () => send({cmd: 'selectConsole', mac}), {fk: fk + ':select'}));
    actions.push(button(flag(c.hidden) ? 'Show' : 'Hide', () => send({cmd: 'hideConsole', mac, hidden: !flag(c.hidden)}),
                        {fk: fk + ':hide'}));
    if (linked) actions.push(button('Forget', () => openDialog({kind: 'forget', mac, name}), {cls: 'danger', fk: fk + ':forget'}));
    return h('div', {class: 'card' + (flag(c.selected) ? ' selected' : ''), 'data-mac': mac},
      h('div', {class: 'title'}, name),
      h('div', null, h('span', {class: 'badge ' + state}, stateText), ' ',
        h('span', {class: 'muted'}, flag(c.ps5) ? 'PS5' : 'PS4')),
      h('div', {class: 'meta'}, str(c.address) || 'no address', linked ? '' : ' · not linked',
        flag(c.selected) ? ' · selected' : '', flag(c.hidden) ? ' · hidden' : ''),
      h('div', {class: 'actions'}, actions));
  }

  function consolesView() {
    const account = obj(S.account);
    const all = arr(S.consoles).filter(isObj);
    const hiddenCount = all.filter((c) => flag(c.hidden)).length;
    const shown = all.filter((c) => ui.showHidden || !flag(c.hidden));
    const link = obj(S.link);
    const pending = obj(S.pending);
    const register = obj(S.register);
    const out = [h('h2', null, 'Consoles')];

    if (str(pending.wake)) {
      out.push(h('div', {class: 'banner'}, h('span', null, 'Waking ', str(pending.wake), '…'),
        button('Cancel', () => send({cmd: 'cancelConnect'}), {fk: 'cancelWake'})));
    }
    if (str(pending.internet)) {
      out.push(h('div', {class: 'banner'}, h('span', null, 'Preparing the internet connection to ', str(pending.internet), '…'),
        button('Cancel', () => send({cmd: 'cancelConnect'}), {fk: 'cancelInternet'})));
    }
    if (flag(register.linked) && !(ui.dialog && ui.dialog.kind === 'link')) {
      out.push(h('div', {class: 'banner'}, h('span', {class: 'okc'}, 'The console is linked. Press Play to start streaming.'),
        button('Done', () => send({cmd: 'linkDone'}), {fk: 'linkDone'})));
    }
    out.push(h('p', {class: 'meta muted'}, flag(link.valid)
      ? [flag(link.wifi) ? 'Wi-Fi' : 'Wired', ' · ', String(Math.trunc(num(link.mbps))), ' Mbit/s',
         num(link.signal, -1) >= 0 ? ' · signal ' + Math.trunc(num(link.signal)) + ' %' : '',
         str(link.adapter) ? ' · ' + str(link.adapter) : '']
      : 'Network path: not known yet'));
    out.push(h('div', {class: 'actions'},
      button('Link a console…', () => openLink('', '255.255.255.255', 1000100), {fk: 'linkNew'}),
      hiddenCount > 0 ? button((ui.showHidden ? 'Hide hidden' : 'Show hidden') + ' (' + hiddenCount + ')', () => {
        ui.showHidden = !ui.showHidden;
        render();
      }, {fk: 'showHidden'}) : null));
    out.push(h('h3', null, shown.length ? 'On this network and linked' : ''));
    if (!shown.length) {
      out.push(h('p', {class: 'muted'}, 'No consoles yet. Turn the console on (or put it in rest mode) on the same ' +
                 'network, or link one by its address.'));
    }
    out.push(h('div', {class: 'grid', id: 'console-list'},
               shown.slice(0, ui.consoleLimit).map((c) => consoleCard(c, all.indexOf(c), account))));
    if (shown.length > ui.consoleLimit) {
      out.push(button('Show more (' + (shown.length - ui.consoleLimit) + ' more)', () => {
        ui.consoleLimit += 200;
        render();
      }, {fk: 'moreConsoles'}));
    }
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // Games

  const modeChoices = [['auto', 'General settings'], ['turbo', 'Turbo'], ['competitive', 'Competitive'],
                       ['balanced', 'Balanced'], ['story', 'Story'], ['smooth', 'Smooth']];

  function safeImage(url) {
    return /^https:\/\/[^\s"'<>]+$/.test(url) ? url : '';
  }

  function gamesView() {
    const recent = arr(S.recent).filter(isObj);
    const modes = arr(S.gameModes).filter(isObj);
    const stream = obj(S.stream);
    const summary = S.summary;
    const out = [h('h2', null, 'Games')];

    if (flag(stream.active)) {
      const game = str(stream.game);
      out.push(h('h3', null, 'Playing now'),
        h('div', {class: 'card'},
          h('div', {class: 'title'}, game || 'Game not known'),
          h('div', {class: 'meta'}, flag(stream.gameSaved)
            ? (flag(stream.gameChanged) ? 'Has its own settings (changed since saved)' : 'Has its own settings')
            : 'Uses the general settings'),
          h('div', {class: 'actions'},
            button('Save these settings for this game', () => send({cmd: 'saveGame', name: game}),
                   {fk: 'saveGame', cls: 'primary'}),
            flag(stream.gameSaved) ? button('Use the general settings', () => send({cmd: 'removeGame'}), {fk: 'removeGame'}) : null),
          h('div', {class: 'actions'},
            h('input', {type: 'text', fk: 'pickName', 'aria-label': 'game name', placeholder: 'Name of the game',
              maxlength: '95', value: ui.pickName, oninput: (e) => { ui.pickName = e.target.value; }}),
            button('This is the game', () => send({cmd: 'pickGame', name: ui.pickName}), {fk: 'pickGame'}))));
    }
    if (isObj(summary)) {
      out.push(h('div', {class: 'actions'},
        button('Last session: summary', () => send({cmd: 'summary', show: true}), {fk: 'showSummary'})));
    }

    out.push(h('h3', null, 'Recently played'));
    if (!recent.length) out.push(h('p', {class: 'muted'}, 'Games you play appear here.'));
    out.push(h('div', {class: 'list', id: 'recent-list'}, recent.slice(0, ui.recentLimit).map((g, i) => {
      const name = str(g.name);
      const image = safeImage(str(g.image));
      const mode = str(g.mode) || 'auto';
      const select = h('select', {fk: 'recent:' + i + ':mode', 'aria-label': 'mode of ' + name,
        onchange: () => send({cmd: 'gameMode', name, value: select.value})},
      modeChoices.map(([v, l]) => h('option', {value: v}, l)));
      select.value = modeChoices.some(([v]) => v === mode) ? mode : 'auto';
      const played = num(g.lastPlayed) > 0 ? new Date(num(g.lastPlayed) * 1000).toLocaleDateString() : '';
      return h('div', {class: 'item'},
        image ? h('img', {src: image, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer',
                          onerror: (e) => e.target.remove()}) : null,
        h('div', {class: 'grow'}, h('div', {class: 'title'}, name),
          h('div', {class: 'meta'}, str(g.consoleName) || 'console not linked', played ? ' · ' + played : '')),
        select,
        button('Play', () => send({cmd: 'launch', mac: str(g.consoleMac), remote: false, game: name}),
               {fk: 'recent:' + i + ':play', disabled: !str(g.consoleName)}),
        button('Forget', () => send({cmd: 'forgetGame', key: str(g.key)}), {fk: 'recent:' + i + ':forget'}));
    })));
    if (recent.length > ui.recentLimit) {
      out.push(button('Show more (' + (recent.length - ui.recentLimit) + ' more)', () => {
        ui.recentLimit += 200;
        render();
      }, {fk: 'moreRecent'}));
    }

    out.push(h('h3', null, 'Games with their own settings'));
    if (!modes.length) out.push(h('p', {class: 'muted'}, 'None: every game uses the general settings.'));
    out.push(h('div', {class: 'list', id: 'mode-list'}, modes.map((m, i) => h('div', {class: 'item'},
      h('div', {class: 'grow'}, h('div', {class: 'title'}, str(m.name)),
        h('div', {class: 'meta'}, str(m.mode), ' · ', str(m.upscaler), ' · frame generation ', str(m.frameGen))),
      button('Use the general settings', () => send({cmd: 'gameMode', name: str(m.name), value: 'auto'}),
             {fk: 'mode:' + i + ':remove'})))));
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // Effects

  function paramControl(file, p, fk) {
    const name = str(p.name);
    const values = arr(p.value).map((v) => num(v));
    const items = arr(p.items).map(str);
    const min = num(p.min);
    const max = num(p.max);
    const step = num(p.step) > 0 ? num(p.step) : (flag(p.isInt) ? 1 : 0.01);
    const sendValues = (next) => send({cmd: 'effectSet', file, name, value: next});
    if (flag(p.isBool)) {
      return values.map((v, c) => h('input', {type: 'checkbox', fk: fk + ':' + c, 'aria-label': name, checked: v !== 0,
        onchange: (e) => sendValues(values.map((old, k) => (k === c ? (e.target.checked ? 1 : 0) : old)))}));
    }
    if (items.length) {
      const select = h('select', {fk: fk + ':0', 'aria-label': name,
        onchange: () => sendValues(values.length ? [Number(select.value), ...values.slice(1)] : [Number(select.value)])},
      items.map((label, k) => h('option', {value: String(k)}, label)));
      select.value = String(Math.trunc(values[0] || 0));
      return [select];
    }
    const slider = max > min && str(p.widget) !== 'input';
    return values.map((v, c) => {
      const input = h('input', {type: slider ? 'range' : 'number', fk: fk + ':' + c, 'aria-label': name,
        min: max > min ? min : undefined, max: max > min ? max : undefined, step, value: String(v),
        onchange: () => {
          const next = Number(input.value);
          if (Number.isFinite(next)) sendValues(values.map((old, k) => (k === c ? next : old)));
        }});
      return slider ? [input, h('span', {class: 'muted'}, flag(p.isInt) ? String(Math.trunc(v)) : v.toFixed(3))] : input;
    });
  }

  function effectsView() {
    const fx = obj(S.effects);
    const chain = arr(fx.chain).filter(isObj);
    const inChain = new Set(chain.map((e) => str(e.file)));
    const available = arr(fx.available).map(str).filter(Boolean);
    const out = [h('h2', null, 'Effects'),
      h('div', {class: 'rows'},
        row('Effects on', [boolControl('/effects/enabled', 'effects:enabled')]),
        row('Effect folder', [h('span', {class: 'meta'}, str(fx.folder)),
          button('Open', () => send({cmd: 'openEffects'}), {fk: 'openEffects'})]))];
    if (flag(fx.hdr)) out.push(h('p', {class: 'warn'}, 'The picture is HDR: effects are not applied to it.'));

    out.push(h('h3', null, 'In use, in this order'));
    if (!chain.length) out.push(h('p', {class: 'muted'}, 'No effects added.'));
    out.push(h('div', {class: 'list', id: 'effect-chain'}, chain.map((e, i) => {
      const file = str(e.file);
      const fk = 'fx:' + i;
      const state = str(e.state);
      const params = arr(e.params).filter(isObj);
      return h('div', {class: 'card'},
        h('div', {class: 'actions'},
          h('input', {type: 'checkbox', fk: fk + ':on', 'aria-label': 'use ' + file, checked: flag(e.on),
            onchange: (ev) => send({cmd: 'effectOn', file, on: ev.target.checked})}),
          h('span', {class: 'title'}, file),
          h('span', {class: flag(e.ready) || state === 'ready' ? 'okc'
            : (state && state !== 'compiling' ? 'err' : 'muted')}, state)),
        h('div', {class: 'actions'},
          button('Up', () => send({cmd: 'effectMove', file, dir: -1}), {fk: fk + ':up', disabled: i === 0}),
          button('Down', () => send({cmd: 'effectMove', file, dir: 1}), {fk: fk + ':down', disabled: i === chain.length - 1}),
          button('Defaults', () => send({cmd: 'effectReset', file}), {fk: fk + ':reset'}),
          button('Remove', () => send({cmd: 'effectRemove', file}), {fk: fk + ':remove', cls: 'danger'})),
        params.map((p, k) => h('div', {class: 'param', title: str(p.tooltip)},
          h('span', null, str(p.label) || str(p.name), flag(p.changed) ? ' *' : ''),
          h('div', {class: 'control'}, paramControl(file, p, fk + ':p' + k)))));
    })));

    out.push(h('h3', null, 'Available'));
    const addable = available.filter((f) => !inChain.has(f));
    if (!addable.length) out.push(h('p', {class: 'muted'}, 'Put .fx files into the effect folder to use them.'));
    out.push(h('div', {class: 'list', id: 'effect-files'}, addable.map((f, i) => h('div', {class: 'item'},
      h('span', {class: 'grow'}, f), button('Add', () => send({cmd: 'effectAdd', file: f}), {fk: 'fxadd:' + i})))));
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // Devices

  function kv(pairs) {
    return h('div', {class: 'kv'}, pairs.map(([k, v]) => [h('span', null, k), h('span', null, v)]));
  }

  function devicesView() {
    const caps = obj(S.caps);
    const c = obj(S.controller);
    const busy = flag(c.overclockBusy);
    const usb = flag(c.usb);
    const rate = (hz) => (num(hz) > 0 ? fmt(hz, 0) + ' Hz' : '—');
    const overclockUnseen = showError('overclock', str(c.overclockMessage));
    const overclock = (op) => send({cmd: 'overclock', op});
    return [
      h('h2', null, 'Devices'),
      h('h3', null, 'Controller'),
      kv([['Connected', flag(c.connected) ? 'yes' : 'no'], ['Name', str(c.name) || '—'], ['Device', str(c.device) || '—'],
          // Rates of a controller's report stream: the client sends 0 while none reports.
          ['Reports', rate(c.reportHz)], ['New samples', rate(c.sampleHz)],
          ['Report rate', str(c.health) || '—']]),
      h('div', {class: 'actions'}, button('Test haptics', () => send({cmd: 'testHaptics'}), {fk: 'testHaptics'})),
      h('h3', null, 'USB polling rate'),
      kv([['DualSense on USB', usb ? 'found' : 'not found'], ['Driver', flag(c.driverInstalled) ? 'installed' : 'not installed'],
          ['Raised rate', flag(c.overclockActive) ? 'active' : 'off'],
          ['Configured', num(c.configuredHz) > 0 ? Math.trunc(num(c.configuredHz)) + ' Hz' : 'none']]),
      h('div', {class: 'rows'},
        row('Find the best rate automatically', [boolControl('/input/overclockAuto')]),
        row('Rate', choiceControl('/input/overclockManualHz',
            [[500, '500 Hz'], [1000, '1000 Hz'], [2000, '2000 Hz'], [4000, '4000 Hz'], [8000, '8000 Hz']]))),
      h('div', {class: 'actions'},
        button('Raise the rate', () => overclock('enable'), {fk: 'oc:enable', cls: 'primary', disabled: busy || !usb}),
        button('Apply the rate', () => overclock('apply'), {fk: 'oc:apply', disabled: busy || !usb}),
        button('Find the best rate', () => overclock('autotune'), {fk: 'oc:autotune', disabled: busy || !usb}),
        button('Back to stock', () => overclock('disable'), {fk: 'oc:disable', disabled: busy || !usb})),
      busy ? h('p', {class: 'muted'}, 'Working… (the system may ask for permission)') : null,
      str(c.overclockMessage) && (!flag(c.overclockError) || overclockUnseen)
        ? h('p', {class: flag(c.overclockError) ? 'err' : 'okc'}, str(c.overclockMessage)) : null,
      h('h3', null, 'This PC'),
      kv([['Can stream', flag(caps.canStream) ? 'yes' : 'no: no video decoder found'], ['Decoder', str(caps.decoder) || 'none'],
          ['HEVC', flag(caps.hevc) ? 'yes' : 'no'], ['HDR stream', flag(caps.hdrStream) ? 'yes' : 'no'],
          ['GPU', str(caps.gpu) || '—'], ['GPU maker', str(caps.vendor) || '—'],
          ['RTX Video', flag(caps.rtxVsr) ? 'available' : 'not available'], ['Reflex', flag(caps.reflex) ? 'available' : 'not available'],
          ['Display', fmt(caps.refreshHz, 0) + ' Hz' + (flag(caps.hdrDisplay) ? ', HDR' : '') + (flag(caps.tearing) ? ', tearing' : '')],
          ['Engine', str(caps.engine) || 'not running']]),
    ];
  }

  // ---------------------------------------------------------------------------------------------
  // Account and about

  function accountView() {
    const a = obj(S.account);
    const busy = flag(a.busy);
    const signedIn = flag(a.signedIn);
    const update = obj(S.update);
    return [
      h('h2', null, 'Account'),
      kv([['PlayStation Network', signedIn ? 'signed in' : 'not signed in'],
          ['Play over the internet', flag(a.canInternet) ? 'ready' : 'needs sign-in'],
          ['Game detection', flag(a.gameDetection) ? 'on' : 'off']]),
      busy ? h('p', {class: 'muted'}, 'Signing in… finish in the window that opened.') : null,
      h('div', {class: 'actions'},
        signedIn
          ? button('Sign out', () => send({cmd: 'signOut'}), {fk: 'signOut', disabled: busy})
          : button('Sign in to PlayStation Network', () => send({cmd: 'signIn'}), {fk: 'signIn', cls: 'primary', disabled: busy}),
        flag(a.gameDetection)
          ? button('Turn game detection off', () => send({cmd: 'gameDetection', on: false}), {fk: 'gameDetection', disabled: busy})
          : button('Turn game detection on', () => send({cmd: 'gameDetection', on: true}), {fk: 'gameDetection', disabled: busy})),
      h('h3', null, 'About'),
      kv([['Version', str(S.version)],
          ['Updates', flag(update.checking) ? 'checking…' : flag(update.available) ? 'version ' + str(update.version) + ' available'
            : flag(update.checked) ? (flag(update.ok) ? 'up to date' : 'check failed' +
              (str(update.checkError) ? ': ' + str(update.checkError) : '')) : 'not checked']]),
      h('div', {class: 'actions'},
        button('Look for updates', () => send({cmd: 'checkUpdate'}), {fk: 'checkUpdate', disabled: flag(update.checking)}),
        button('Licence', () => send({cmd: 'openLink', id: 'licence'}), {fk: 'link:licence'}),
        button('Engine source', () => send({cmd: 'openLink', id: 'engine'}), {fk: 'link:engine'}),
        button('Help', () => send({cmd: 'openLink', id: 'issues'}), {fk: 'link:issues'}),
        button('Open the data folder', () => send({cmd: 'openAppFolder'}), {fk: 'openAppFolder'}),
        button('Open the session logs', () => send({cmd: 'openLogs'}), {fk: 'openLogsAbout'})),
    ];
  }

  // ---------------------------------------------------------------------------------------------
  // Frame pieces: navigation, stream bar, update banner, status, dialogs

  function renderNav() {
    const nav = document.getElementById('nav');
    nav.replaceChildren(...views.map(([id, label]) => h('button', {type: 'button', fk: 'nav:' + id,
      'aria-current': ui.view === id ? 'page' : undefined, onclick: () => showView(id)}, label)));
  }

  function showView(id) {
    if (!views.some(([v]) => v === id)) return;
    if (id !== ui.view && S) {
      // An error line belongs to what the user was doing: a new view starts without it.
      const status = obj(S.status);
      if (flag(status.error)) ui.seenErrors.status = str(status.text);
      const c = obj(S.controller);
      if (ui.view === 'devices' && flag(c.overclockError)) ui.seenErrors.overclock = str(c.overclockMessage);
    }
    ui.view = id;
    if (ui.recording) stopRecording();
    render();
    const view = document.getElementById('view');
    view.scrollTop = 0;
  }

  function renderStreamBar() {
    const stream = obj(S.stream);
    const bar = document.getElementById('stream-bar');
    if (!flag(stream.active)) {
      bar.replaceChildren();
      return;
    }
    const connecting = flag(stream.connecting);
    bar.replaceChildren(
      h('span', {class: 'muted'}, connecting ? 'Connecting to ' : 'Streaming ', str(stream.console),
        str(stream.game) ? ' · ' + str(stream.game) : ''),
      button('Auto-tune', () => send({cmd: 'autoTune'}), {fk: 'autoTune', disabled: connecting}),
      button('Close menu', () => send({cmd: 'closeMenu'}), {fk: 'closeMenu', cls: 'primary'}),
      button('Disconnect', () => send({cmd: 'disconnect'}), {fk: 'disconnect', cls: 'danger'}));
  }

  function renderUpdate() {
    const u = obj(S.update);
    const el = document.getElementById('update');
    if (!flag(u.available)) {
      el.hidden = true;
      el.replaceChildren();
      return;
    }
    const progress = num(u.progress);
    const notes = arr(u.notes).filter((n) => str(n) !== '').slice(0, 6);
    el.hidden = false;
    // replaceChildren, unlike h, would show a null as the text "null".
    el.replaceChildren(...[
      h('strong', null, 'Quillon ', str(u.version), ' is available', flag(u.required) ? ' (required)' : ''),
      h('span', {class: 'muted'}, fmt(u.sizeMb, 1), ' MB', str(u.phase) ? ' · ' + str(u.phase) : '',
        progress > 0 ? ' · ' + Math.round(Math.min(progress, 1) * 100) + ' %' : ''),
      button('Install', () => send({cmd: 'installUpdate'}), {fk: 'installUpdate', cls: 'primary',
                                                            disabled: flag(at(S, 'stream/active'))}),
      button("What's new", () => send({cmd: 'updatePage'}), {fk: 'updatePage'}),
      str(u.error) ? h('span', {class: 'err'}, str(u.error)) : null,
      notes.length ? h('ul', {class: 'notes'}, notes.map((n) => h('li', null, n))) : null].filter((n) => n !== null));
  }

  function renderStatus() {
    const status = obj(S.status);
    const el = document.getElementById('status');
    const error = flag(status.error);
    const unseen = showError('status', str(status.text));
    const shown = !error || unseen;
    el.textContent = shown ? str(status.text) : '';
    el.classList.toggle('error', error && shown);
  }

  function openDialog(dialog) {
    ui.dialog = dialog;
    render();
  }

  function closeDialog() {
    const d = ui.dialog;
    ui.dialog = null;
    if (d && d.kind === 'link') {
      const register = obj(S && S.register);
      if (str(register.state) === 'running') send({cmd: 'linkCancel'});
      else if (flag(register.linked)) send({cmd: 'linkDone'});
    }
    if (d && d.kind === 'summary') send({cmd: 'summary', show: false});
    render();
  }

  function openLink(name, address, target) {
    openDialog({kind: 'link', name, address, target, pin: '', consolePin: ''});
  }

  function linkDialog(d) {
    const register = obj(S.register);
    const state = str(register.state);
    const running = state === 'running';
    const link = () => send({cmd: 'link', pin: d.pin, consolePin: d.consolePin, address: d.address,
                             target: Math.trunc(num(d.target, 1000100))});
    // Enter in any of the fields presses Link, as in any form.
    const field = (label, key, attrs) => h('label', null, label, h('input', Object.assign({type: 'text', fk: 'link:' + key,
      value: d[key], disabled: running, oninput: (e) => { d[key] = e.target.value; },
      onkeydown: (e) => {
        if (e.key !== 'Enter' || e.isComposing) return;
        e.preventDefault();
        link();
      }}, attrs)));
    const body = [h('h2', null, d.name ? 'Link ' + d.name : 'Link a console')];
    if (flag(register.linked)) {
      body.push(h('p', {class: 'okc'}, 'The console is linked. Press Play to start streaming.'),
        h('div', {class: 'actions'}, button('Done', () => {
          ui.dialog = null;
          send({cmd: 'linkDone'});
          render();
        }, {fk: 'link:done', cls: 'primary'})));
      return body;
    }
    body.push(h('p', {class: 'muted'}, 'On the console open Settings > System > Remote Play > Link Device and ' +
                'type the 8-digit code it shows.'),
      h('div', {class: 'form'},
        field('Code from the console (8 digits)', 'pin', {inputmode: 'numeric', maxlength: '8', autocomplete: 'off'}),
        field('Login PIN of the console (optional, 4 digits)', 'consolePin', {inputmode: 'numeric', maxlength: '4', autocomplete: 'off'}),
        field('Console address', 'address', {autocomplete: 'off'})),
      running ? h('p', {class: 'muted'}, 'Linking…') : null,
      state === 'failed' ? h('p', {class: 'err'}, str(register.error) || 'Linking failed.') : null,
      h('div', {class: 'actions'},
        running
          ? button('Cancel linking', () => send({cmd: 'linkCancel'}), {fk: 'link:cancel'})
          : button('Link', link, {fk: 'link:go', cls: 'primary'}),
        button('Close', () => closeDialog(), {fk: 'link:close'})));
    return body;
  }

  function forgetDialog(d) {
    return [h('h2', null, 'Forget ', d.name, '?'),
      h('p', null, 'To stream from it again you will have to link it again.'),
      h('div', {class: 'actions'},
        button('Forget', () => {
          ui.dialog = null;
          send({cmd: 'forget', mac: d.mac});
          render();
        }, {fk: 'forget:yes', cls: 'danger'}),
        button('Keep', () => closeDialog(), {fk: 'forget:no'}))];
  }

  function summaryDialog(s) {
    const warn = num(s.latencyWarn, 10);
    const bad = num(s.latencyBad, 20);
    const latency = (v) => {
      v = num(v, -1);
      if (v < 0) return h('span', {class: 'muted'}, 'not measured');
      return h('span', {class: v > bad ? 'err' : v > warn ? 'warn' : 'okc'}, fmt(v, 1) + ' ms');
    };
    const stutters = arr(s.stutters).filter(isObj);
    return [h('h2', null, 'Last session'),
      kv([['Console', str(s.console)], ['Game', str(s.game) || '—'], ['Started', str(s.startedAt)],
          ['Length', fmt(num(s.durationS) / 60, 1) + ' min'],
          ['Frame rate', fmt(s.avgFps, 1) + ' fps (1 % low ' + fmt(s.low1Fps, 1) + ', 0.1 % low ' + fmt(s.low01Fps, 1) + ')'],
          ['Latency (average)', latency(s.avgLatency)], ['Latency (99 %)', latency(s.p99Latency)],
          ['Latency (worst)', latency(s.worstLatency)], ['Ping', fmt(s.ping, 1) + ' ms'],
          ['Bitrate', fmt(s.bitrate, 1) + ' Mbit/s'], ['Packet loss', fmt(s.lossAvg, 2) + ' % (peak ' + fmt(s.lossPeak, 2) + ' %)'],
          ['Stutters', String(Math.trunc(num(s.stutterCount)))], ['Frames skipped', String(Math.trunc(num(s.framesSkipped)))],
          ['Upscaler', str(s.upscaler)], ['Frame generation', str(s.frameGen)]]),
      stutters.length ? h('p', {class: 'muted'}, 'Stutters: ', stutters.slice(0, 20).map((t) =>
        fmt(t.at, 1) + ' s (' + fmt(t.ms, 0) + ' ms)').join(', '), stutters.length > 20 ? ', …' : '') : null,
      h('div', {class: 'actions'},
        flag(s.hasLog) ? button('Open the session log', () => send({cmd: 'openSessionLog'}), {fk: 'summary:log'}) : null,
        button('Close', () => closeDialog(), {fk: 'summary:close', cls: 'primary'}))];
  }

  function renderDialog() {
    const layer = document.getElementById('dialog');
    const summary = S.summary;
    // The client decides when the summary shows; a dialog the user opened comes first.
    if (!ui.dialog && isObj(summary) && flag(summary.show)) ui.dialog = {kind: 'summary'};
    if (ui.dialog && ui.dialog.kind === 'summary' && !(isObj(summary) && flag(summary.show))) ui.dialog = null;
    const d = ui.dialog;
    if (!d) {
      layer.hidden = true;
      layer.replaceChildren();
      return;
    }
    const content = d.kind === 'link' ? linkDialog(d) : d.kind === 'forget' ? forgetDialog(d) : summaryDialog(summary);
    layer.hidden = false;
    layer.replaceChildren(h('div', {class: 'dialog', role: 'dialog', 'aria-modal': 'true'}, content));
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering, keeping the keyboard focus and the scroll position across pushes

  const viewBuilders = {consoles: consolesView, games: gamesView, settings: settingsView, effects: effectsView,
                        devices: devicesView, account: accountView};

  function findByKey(key) {
    if (!key) return null;
    for (const el of document.querySelectorAll('[data-fk]')) {
      if (el.dataset.fk === key) return el;
    }
    return null;
  }

  function render() {
    if (!S) return;
    const active = document.activeElement;
    const focusKey = active && active.dataset ? active.dataset.fk : '';
    const view = document.getElementById('view');
    const scroll = view.scrollTop;
    try {
      applyTheme();
      renderNav();
      renderStreamBar();
      renderUpdate();
      renderStatus();
      view.replaceChildren(...[viewBuilders[ui.view]()].flat(Infinity).filter((n) => n !== null && n !== false));
      renderDialog();
    } catch (err) {
      // A state this page cannot draw must not leave it dead: say so and keep listening.
      const status = document.getElementById('status');
      status.textContent = 'This page could not show the client\'s state.';
      status.classList.add('error');
      console.error(err);
    }
    view.scrollTop = scroll;
    const again = findByKey(focusKey);
    if (again && !again.disabled) again.focus({preventScroll: true});
    else if (!document.getElementById('dialog').hidden) focusFirst();
  }

  // ---------------------------------------------------------------------------------------------
  // Keyboard and controller: arrows move the focus to the nearest control in that direction,
  // Enter or A presses it, Escape or B goes back, the shoulder buttons change the view.

  function focusables() {
    const layer = document.getElementById('dialog');
    const scope = layer.hidden ? document.getElementById('app') : layer;
    return [...scope.querySelectorAll('button, select, input, [tabindex="0"]')].filter((el) =>
      !el.disabled && el.getClientRects().length > 0 && (layer.hidden ? !layer.contains(el) : true));
  }

  function focusFirst() {
    const list = focusables();
    if (list.length) list[0].focus();
  }

  function moveFocus(dx, dy) {
    const list = focusables();
    const current = document.activeElement;
    if (!list.includes(current)) {
      if (list.length) list[0].focus();
      return;
    }
    const from = current.getBoundingClientRect();
    const cx = from.left + from.width / 2;
    const cy = from.top + from.height / 2;
    let best = null;
    let bestScore = Infinity;
    for (const el of list) {
      if (el === current) continue;
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2 - cx;
      const y = r.top + r.height / 2 - cy;
      const along = dx ? x * dx : y * dy;
      if (along <= 1) continue;
      const across = dx ? Math.abs(y) : Math.abs(x);
      const score = along + across * 2.5;
      if (score < bestScore) {
        bestScore = score;
        best = el;
      }
    }
    if (best) {
      best.focus();
      best.scrollIntoView({block: 'nearest', inline: 'nearest'});
    }
  }

  function back() {
    if (ui.recording) {
      stopRecording();
    } else if (ui.dialog) {
      closeDialog();
    } else if (S && flag(at(S, 'stream/active'))) {
      send({cmd: 'closeMenu'});
    }
  }

  function cycleView(step) {
    const i = views.findIndex(([v]) => v === ui.view);
    showView(views[(i + step + views.length) % views.length][0]);
  }

  window.addEventListener('keydown', (e) => {
    // While a hotkey is being recorded the client takes the keys and reports them.
    if (ui.recording) {
      e.preventDefault();
      return;
    }
    const el = document.activeElement;
    const tag = el ? el.tagName : '';
    const type = el && el.type;
    const textual = tag === 'INPUT' && (type === 'text' || type === 'number');
    if (e.altKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
      e.preventDefault();  // never go back or forward in the browser's history
      return;
    }
    switch (e.key) {
      case 'ArrowUp':
      case 'ArrowDown':
        if (type === 'number') return;
        e.preventDefault();
        moveFocus(0, e.key === 'ArrowUp' ? -1 : 1);
        break;
      case 'ArrowLeft':
      case 'ArrowRight':
        if (textual || type === 'range') return;
        e.preventDefault();
        moveFocus(e.key === 'ArrowLeft' ? -1 : 1, 0);
        break;
      case 'Escape':
        e.preventDefault();
        back();
        break;
      case 'Enter':
        if (tag === 'INPUT' && type === 'checkbox') {
          e.preventDefault();
          el.click();
        }
        break;
      case 'PageUp':
      case 'PageDown':
        if (e.ctrlKey) {
          e.preventDefault();
          cycleView(e.key === 'PageUp' ? -1 : 1);
        }
        break;
      default:
        break;
    }
  });

  // Mouse back/forward buttons and dropped files would leave the page.
  window.addEventListener('mouseup', (e) => { if (e.button === 3 || e.button === 4) e.preventDefault(); });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());

  // Controller: standard mapping of the Gamepad API.
  const pad = {held: {}, next: {}};
  function padPressed(id, down, now, action) {
    if (!down) {
      pad.held[id] = false;
      return;
    }
    if (!pad.held[id]) {
      pad.held[id] = true;
      pad.next[id] = now + 350;
      action();
    } else if (now >= pad.next[id]) {
      pad.next[id] = now + 110;
      action();
    }
  }

  function activate() {
    const el = document.activeElement;
    if (el && (el.tagName === 'BUTTON' || (el.tagName === 'INPUT' && el.type === 'checkbox'))) el.click();
    else if (el && el.tagName === 'SELECT') {
      el.selectedIndex = (el.selectedIndex + 1) % Math.max(el.options.length, 1);
      el.dispatchEvent(new Event('change'));
    } else if (el && el.tagName === 'INPUT' && el.type === 'range') {
      const next = Math.min(Number(el.max), Number(el.value) + Number(el.step || 1));
      el.value = String(next);
      el.dispatchEvent(new Event('change'));
    } else focusFirst();
  }

  function pollPads(now) {
    const pads = navigator.getGamepads ? [...navigator.getGamepads()].filter(Boolean) : [];
    for (const gp of pads) {
      if (gp.mapping !== 'standard') continue;
      const b = (i) => !!(gp.buttons[i] && gp.buttons[i].pressed);
      const ax = gp.axes[0] || 0;
      const ay = gp.axes[1] || 0;
      if (ui.recording) continue;
      padPressed('up', b(12) || ay < -0.6, now, () => moveFocus(0, -1));
      padPressed('down', b(13) || ay > 0.6, now, () => moveFocus(0, 1));
      padPressed('left', b(14) || ax < -0.6, now, () => moveFocus(-1, 0));
      padPressed('right', b(15) || ax > 0.6, now, () => moveFocus(1, 0));
      padPressed('a', b(0), now, activate);
      padPressed('b', b(1), now, back);
      padPressed('lb', b(4), now, () => cycleView(-1));
      padPressed('rb', b(5), now, () => cycleView(1));
      break;
    }
    requestAnimationFrame(pollPads);
  }
  window.addEventListener('gamepadconnected', () => requestAnimationFrame(pollPads), {once: true});

  // ---------------------------------------------------------------------------------------------
  // The client's messages

  if (host) {
    host.addEventListener('message', (e) => {
      const m = e.data;
      if (!isObj(m)) return;
      if (m.type === 'state' && isObj(m.state)) {
        const text = JSON.stringify(m.state);
        if (text === lastText) return;
        lastText = text;
        S = m.state;
        render();
      } else if (m.type === 'key') {
        onHostKey(m.key);
      }
    });
  }
  window.matchMedia && matchMedia('(prefers-color-scheme: light)').addEventListener('change', () => render());

  document.getElementById('status').textContent = 'Starting…';
  send({cmd: 'ready'});
})();
