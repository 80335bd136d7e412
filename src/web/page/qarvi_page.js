// The page of a Qarvi web-gui application: connects to the application's WebSocket channel, waits for
// "ready", asks for the form ("form.initialize"), draws every control of the "form.init" answer, sends the
// control events the form binds ("form.event") with the page's state of the control and of the automatic
// widget variables, applies the "set" and "setForm" patches of each "form.patch" answer, and asks for a
// fresh snapshot after a "form.error", so that the page never keeps state the application refused.
// Plain script, no framework and no build step; the host's content security policy forbids inline
// script, so all of it lives in this file.
'use strict';

(function () {
  const token = location.pathname.split('/')[1] || '';
  const socketUrl = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/' + token +
      '/__qarvi/ws';
  const root = document.getElementById('qarvi-form');
  const status = document.getElementById('qarvi-status');

  // Control types whose element holds the elements of their children.
  const CONTAINERS = new Set(['Window', 'ModalDialog', 'SubForm', 'Panel', 'DockPanel', 'ScrollView',
    'SubFormHost', 'Splitter', 'TabView', 'TabPage', 'ToolBar', 'MenuBar', 'Menu', 'PopupMenu']);
  // Control types with nothing to show: components the application uses from its slots.
  const COMPONENTS = new Set(['Timer', 'SQLite', 'VarnoDB', 'PostgreSQL', 'WebSocketClient']);
  const FORMS = new Set(['Window', 'ModalDialog', 'SubForm']);

  const page = {
    socket: null,
    sequence: 0,
    form: null,          // the "form" member of the last "form.init"
    controls: [],        // by index: {index, parentIndex, id, controlType, properties, events, element}
    variables: {},       // the automatic widget variables, as the application last sent them
    focused: '',
    timers: [],
    shutdownWaiters: [],
    lastError: null,
  };

  function setStatus(state, text) {
    status.dataset.state = state;
    status.textContent = text;
  }

  function send(message) {
    if (!page.socket || page.socket.readyState !== WebSocket.OPEN) return;
    page.sequence += 1;
    message.sequence = page.sequence;
    page.socket.send(JSON.stringify(message));
  }

  // ---- Values the page owns ------------------------------------------------------------------------

  function lines(text) {
    return String(text === undefined || text === null ? '' : text).split('\n').filter((line) => line !== '');
  }

  function itemsOf(control) {
    const items = control.properties.items;
    return Array.isArray(items) ? items.map(String) : lines(items);
  }

  // The page's state of one control, as "form.event" hands it to the application.
  function stateOf(control) {
    const p = control.properties;
    switch (control.controlType) {
      case 'TextBox': case 'TextArea': return {text: p.text};
      case 'CheckBox': case 'RadioButton': return {checked: p.checked};
      case 'ComboBox': case 'ListBox': return {selectedIndex: p.selectedIndex};
      case 'Slider': case 'DatePicker': return {value: p.value};
      case 'ScrollView': return {scrollX: p.scrollX, scrollY: p.scrollY};
      default: return null;
    }
  }

  // The value of a control's automatic widget variable, from the page's state of the control.
  function variableOf(control) {
    const p = control.properties;
    switch (control.controlType) {
      case 'TextBox': case 'TextArea': return p.text;
      case 'CheckBox': case 'RadioButton': return p.checked;
      case 'Slider': case 'DatePicker': return p.value;
      case 'ComboBox': return itemsOf(control)[p.selectedIndex] || '';
      default: return undefined;
    }
  }

  function collectVariables() {
    const out = {};
    for (const id of Object.keys(page.variables)) {
      const control = findControl(id);
      const value = control ? variableOf(control) : undefined;
      if (value !== undefined) out[id] = value;
    }
    return out;
  }

  function findControl(id) {
    const wanted = String(id).toLowerCase();
    return page.controls.find((control) => control.id.toLowerCase() === wanted) || null;
  }

  // ---- Events --------------------------------------------------------------------------------------

  function sendEvent(control, name, payload) {
    const message = {type: 'form.event', form: page.form.name, control: control.id, event: name,
      variables: collectVariables(), focusedControl: page.focused, payload: payload || {}};
    const state = stateOf(control);
    if (state) message.state = state;
    send(message);
  }

  // Sends the event now, or after its debounce time with only the latest of a burst going out.
  function raise(control, binding, payload) {
    if (!binding.debounceMs) {
      sendEvent(control, binding.name, payload);
      return;
    }
    clearTimeout(binding.timer);
    binding.timer = setTimeout(() => sendEvent(control, binding.name, payload), binding.debounceMs);
  }

  function pointerPayload(event) {
    return {x: Math.round(event.offsetX || 0), y: Math.round(event.offsetY || 0), button: event.button || 0,
      modifiers: (event.shiftKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) | (event.altKey ? 4 : 0) |
        (event.metaKey ? 8 : 0), timestamp: Date.now()};
  }

  function keyPayload(event) {
    const payload = pointerPayload(event);
    payload.key = event.key;
    payload.text = event.key && event.key.length === 1 ? event.key : '';
    payload.repeat = !!event.repeat;
    return payload;
  }

  // The DOM events that raise each control event, and the payload they carry.
  const TRIGGERS = {
    clicked: ['click', pointerPayload],
    doubleClicked: ['dblclick', pointerPayload],
    textChanged: ['input', null],
    valueChanged: ['input', null],
    dateChanged: ['change', null],
    selectionChanged: ['change', null],
    checkedChanged: ['change', null],
    keyDown: ['keydown', keyPayload],
    keyUp: ['keyup', keyPayload],
    focusReceived: ['focus', null],
    focusLost: ['blur', null],
    contextMenu: ['contextmenu', pointerPayload],
    mouseDown: ['mousedown', pointerPayload],
    mouseUp: ['mouseup', pointerPayload],
    mouseMove: ['mousemove', pointerPayload],
    scrollChanged: ['scroll', null],
    menuSelected: ['click', pointerPayload],
    command: ['click', pointerPayload],
    itemActivated: ['dblclick', pointerPayload],
  };

  function bindEvents(control) {
    const target = control.input || control.element;
    for (const binding of control.events) {
      if (!binding.resolved) continue;
      if (binding.name === 'enterPressed') {
        target.addEventListener('keydown', (event) => {
          if (event.key === 'Enter' && !event.isComposing) raise(control, binding, keyPayload(event));
        });
      } else if (binding.name === 'timerTick') {
        const interval = Number(control.properties.interval) || 0;
        if (control.properties.running && interval > 0) {
          page.timers.push(setInterval(() => raise(control, binding, {timestamp: Date.now()}), interval));
        }
      } else if (TRIGGERS[binding.name]) {
        const [type, payloadOf] = TRIGGERS[binding.name];
        target.addEventListener(type, (event) => {
          if (binding.name === 'contextMenu') event.preventDefault();
          raise(control, binding, payloadOf ? payloadOf(event) : {timestamp: Date.now()});
        });
      }
    }
  }

  // Keeps the page's state of a control in step with what the user does to it, bound or not.
  function trackInput(control) {
    const input = control.input;
    const p = control.properties;
    if (!input) return;
    const update = () => {
      switch (control.controlType) {
        case 'TextBox': case 'TextArea': p.text = input.value; break;
        case 'CheckBox': case 'RadioButton': p.checked = input.checked; break;
        case 'ComboBox': case 'ListBox': p.selectedIndex = input.selectedIndex; break;
        case 'Slider': p.value = Number.parseInt(input.value, 10); break;
        case 'DatePicker': p.value = input.value; break;
        default: break;
      }
    };
    input.addEventListener('input', update, true);
    input.addEventListener('change', update, true);
    input.addEventListener('focus', () => { page.focused = control.id; });
  }

  // ---- Drawing -------------------------------------------------------------------------------------

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function create(control) {
    const type = control.controlType;
    let node;
    if (FORMS.has(type)) {
      node = element('section', 'q-window');
      const title = element('h1', 'q-title');
      control.titleText = element('span');
      title.appendChild(control.titleText);
      const close = element('button', '', '\u00d7');
      close.type = 'button';
      close.setAttribute('aria-label', 'Close');
      close.addEventListener('click', () => send({type: 'form.close', form: page.form.name,
        variables: collectVariables()}));
      control.closeButton = close;
      title.appendChild(close);
      node.appendChild(title);
      control.body = element('div', 'q-body');
      node.appendChild(control.body);
      return node;
    }
    switch (type) {
      case 'Label': node = element('div', 'q-control q-label'); break;
      case 'Button': case 'ToolButton': node = element('button', 'q-control'); node.type = 'button'; break;
      case 'TextBox': node = element('input', 'q-control'); control.input = node; break;
      case 'TextArea': node = element('textarea', 'q-control'); control.input = node; break;
      case 'CheckBox': case 'RadioButton': {
        node = element('label', 'q-control q-check');
        control.input = element('input');
        control.input.type = type === 'CheckBox' ? 'checkbox' : 'radio';
        control.caption = element('span');
        node.append(control.input, control.caption);
        break;
      }
      case 'ComboBox': case 'ListBox': node = element('select', 'q-control'); control.input = node; break;
      case 'Slider': node = element('input', 'q-control'); node.type = 'range'; control.input = node; break;
      case 'DatePicker': node = element('input', 'q-control'); node.type = 'date'; control.input = node; break;
      case 'ProgressBar': node = element('progress', 'q-control'); break;
      case 'Image': node = element('img', 'q-control'); break;
      case 'StatusBar': node = element('div', 'q-control q-statusbar'); break;
      case 'MenuBar': case 'Menu': case 'PopupMenu': node = element('ul', 'q-control q-menu'); break;
      case 'MenuItem': node = element('button', 'q-control'); node.type = 'button'; break;
      case 'TreeView': case 'ListView': node = element('ul', 'q-control q-list'); break;
      case 'TableView': case 'PropertyGrid': node = element('table', 'q-control q-table'); break;
      case 'Graph': node = element('div', 'q-control q-graph'); break;
      case 'TabView': {
        node = element('div', 'q-control q-container');
        control.tabs = element('div', 'q-tabs');
        control.body = element('div', 'q-body');
        node.append(control.tabs, control.body);
        return node;
      }
      default:
        node = element('div', COMPONENTS.has(type) ? 'q-control q-hidden' : 'q-control q-container');
        break;
    }
    if (CONTAINERS.has(type)) control.body = node;
    return node;
  }

  function px(value) {
    return Math.max(0, Number(value) || 0) + 'px';
  }

  function fillOptions(select, items, selected) {
    const texts = Array.from(select.options).map((option) => option.textContent);
    if (texts.join('\n') !== items.join('\n')) {
      select.replaceChildren(...items.map((text) => element('option', '', text)));
    }
    if (select.selectedIndex !== selected) select.selectedIndex = selected;
  }

  function fillTable(table, headers, rows) {
    const head = headers.length ? [element('tr')] : [];
    for (const text of headers) head[0].appendChild(element('th', '', text));
    const body = rows.map((row) => {
      const tr = element('tr');
      for (const cell of row) tr.appendChild(element('td', '', cell));
      return tr;
    });
    table.replaceChildren(...head, ...body);
  }

  // Shows the control's property states on its element; used for the first drawing and for every patch.
  function show(control) {
    const p = control.properties;
    const node = control.element;
    const type = control.controlType;
    if (FORMS.has(type)) {
      control.titleText.textContent = p.title || page.form.name;
      control.closeButton.hidden = p.closable === false;
      node.style.width = px(p.width);
      control.body.style.height = px(p.height);
      node.classList.toggle('q-hidden', !page.form.visible || page.form.closed);
    } else {
      node.style.left = px(p.x);
      node.style.top = px(p.y);
      node.style.width = px(p.width);
      node.style.height = px(p.height);
      node.classList.toggle('q-hidden', p.visible === false || COMPONENTS.has(type));
    }
    const target = control.input || node;
    if ('disabled' in target) target.disabled = p.enabled === false;
    node.title = p.tooltip || '';
    if (p.accessibleName) node.setAttribute('aria-label', p.accessibleName);
    if (p.fontFamily && p.fontFamily !== 'system') node.style.fontFamily = p.fontFamily;
    if (p.fontSize) node.style.fontSize = p.fontSize + 'px';
    if (p.fontWeight) node.style.fontWeight = String(p.fontWeight);
    if (p.textColor && p.textColor !== 'system') node.style.color = p.textColor;
    if (p.backgroundColor && p.backgroundColor !== 'system') node.style.backgroundColor = p.backgroundColor;
    switch (type) {
      case 'Label': case 'Button': case 'ToolButton': case 'StatusBar': case 'MenuItem':
        node.textContent = p.text || '';
        break;
      case 'TextBox': case 'TextArea':
        if (node.value !== (p.text || '')) node.value = p.text || '';
        node.placeholder = p.placeholder || '';
        node.readOnly = !!p.readOnly;
        if (type === 'TextBox') node.type = p.password ? 'password' : 'text';
        if (p.maxLength > 0) node.maxLength = p.maxLength;
        break;
      case 'CheckBox': case 'RadioButton':
        control.caption.textContent = p.text || '';
        control.input.checked = !!p.checked;
        if (type === 'RadioButton') control.input.name = p.group || 'qarvi-radio';
        break;
      case 'ComboBox': case 'ListBox':
        if (type === 'ListBox') {
          node.size = Math.max(2, itemsOf(control).length);
          node.multiple = !!p.multiSelect;
        }
        fillOptions(node, itemsOf(control), Number.isInteger(p.selectedIndex) ? p.selectedIndex : -1);
        break;
      case 'Slider':
        node.min = p.minimum;
        node.max = p.maximum;
        node.step = p.stepSize || 1;
        node.value = p.value;
        node.disabled = p.enabled === false || !!p.readOnly;
        break;
      case 'DatePicker':
        node.min = p.minDate || '';
        node.max = p.maxDate || '';
        node.value = p.value || '';
        node.readOnly = !!p.readOnly;
        break;
      case 'ProgressBar':
        node.max = (Number(p.maximum) || 100) - (Number(p.minimum) || 0);
        if (p.indeterminate) node.removeAttribute('value');
        else node.value = (Number(p.value) || 0) - (Number(p.minimum) || 0);
        break;
      case 'Image':
        node.alt = p.alternateText || '';
        if (p.source && (p.source.startsWith('__qarvi/') || p.source.startsWith('data:'))) node.src = p.source;
        else node.removeAttribute('src');
        break;
      case 'TreeView': case 'ListView':
        node.replaceChildren(...itemsOf(control).map((text) => element('li', '', text)));
        break;
      case 'TableView':
        fillTable(node, lines(p.columns), lines(p.rows).map((row) => row.split('\t')));
        break;
      case 'PropertyGrid':
        fillTable(node, [], lines(p.properties).map((row) => row.split('=')));
        break;
      case 'Graph':
        node.textContent = control.id;
        break;
      case 'TabView':
        showTabs(control);
        break;
      default:
        break;
    }
  }

  function showTabs(control) {
    const pages = page.controls.filter((child) => child.parentIndex === control.index);
    const selected = Number.isInteger(control.properties.selectedIndex) ? control.properties.selectedIndex : 0;
    control.tabs.replaceChildren(...pages.map((tab, i) => {
      const button = element('button', '', tab.properties.text || tab.id);
      button.type = 'button';
      button.setAttribute('aria-selected', String(i === selected));
      button.addEventListener('click', () => {
        control.properties.selectedIndex = i;
        showTabs(control);
        const binding = control.events.find((event) => event.name === 'tabChanged' && event.resolved);
        if (binding) raise(control, binding, {timestamp: Date.now()});
      });
      return button;
    }));
    pages.forEach((tab, i) => tab.element.classList.toggle('q-hidden', i !== selected));
  }

  function draw(form) {
    page.timers.forEach(clearInterval);
    page.timers = [];
    page.form = form;
    page.controls = form.controls.map((control) => Object.assign({}, control));
    for (const control of page.controls) {
      control.element = create(control);
      control.element.dataset.control = control.id;
    }
    for (const control of page.controls) {
      const parent = control.parentIndex === null ? null : page.controls[control.parentIndex];
      const holder = parent ? (parent.body || parent.element) : root;
      holder.appendChild(control.element);
    }
    root.replaceChildren(page.controls.length ? page.controls[0].element : element('p', '', form.name));
    for (const control of page.controls) {
      show(control);
      trackInput(control);
      bindEvents(control);
    }
    document.title = (page.controls[0] && page.controls[0].properties.title) || form.name;
  }

  // ---- Answers -------------------------------------------------------------------------------------

  function applyPatch(patch) {
    if (patch.op === 'set') {
      const control = findControl(patch.control);
      if (!control) return;
      control.properties[patch.property] = patch.value;
      show(control);
      if (control.parentIndex !== null && page.controls[control.parentIndex].controlType === 'TabView') {
        showTabs(page.controls[control.parentIndex]);
      }
    } else if (patch.op === 'setForm') {
      if (patch.property === 'focusedControl') {
        page.focused = patch.value;
        const control = findControl(patch.value);
        if (control) (control.input || control.element).focus();
      } else {
        page.form[patch.property] = patch.value;
        if (page.controls.length) show(page.controls[0]);
      }
    }
  }

  function applyAction(action) {
    const main = page.form && action.form && action.form.toLowerCase() === page.form.name.toLowerCase();
    if (action.op === 'showForm' && main) page.form.visible = true;
    if ((action.op === 'hideForm' || action.op === 'closeForm') && main) page.form.visible = false;
    const subform = action.control ? findControl(action.control) : null;
    if (subform) {
      subform.properties.visible = action.op === 'showSubform';
      show(subform);
    }
    if (main && page.controls.length) show(page.controls[0]);
  }

  function receive(message) {
    switch (message.type) {
      case 'ready':
        setStatus('ready', message.application || 'ready');
        send({type: 'form.initialize'});
        break;
      case 'form.init':
        page.variables = message.variables || {};
        draw(message.form);
        setStatus('ready', 'ready');
        break;
      case 'form.patch':
        page.variables = message.variables || page.variables;
        (message.patches || []).forEach(applyPatch);
        (message.actions || []).forEach(applyAction);
        setStatus('ready', message.closed ? 'closed' : 'ready');
        break;
      case 'form.error':
        // The application refused what the page sent: its state wins, so draw it again.
        page.lastError = message;
        setStatus('error', message.code + ': ' + message.message);
        send({type: 'form.snapshot'});
        break;
      case 'shutdown-ack':
        setStatus('closed', 'application stopped');
        page.shutdownWaiters.splice(0).forEach((resolve) => resolve(message));
        break;
      case 'error':
        page.lastError = message;
        setStatus('error', (message.code || '') + ': ' + (message.message || ''));
        break;
      default:
        break;
    }
  }

  function connect() {
    const socket = new WebSocket(socketUrl);
    page.socket = socket;
    socket.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (error) {
        setStatus('error', 'unreadable message from the application');
        return;
      }
      receive(message);
    });
    socket.addEventListener('close', () => {
      if (status.dataset.state !== 'closed') setStatus('error', 'disconnected from the application');
    });
  }

  // For whatever embeds the page: stop the application, and read what the page shows.
  window.qarviPage = {
    shutdown() {
      return new Promise((resolve) => {
        page.shutdownWaiters.push(resolve);
        if (page.socket && page.socket.readyState === WebSocket.OPEN) {
          page.socket.send(JSON.stringify({type: 'shutdown'}));
        }
      });
    },
    get lastError() { return page.lastError; },
    get status() { return status.dataset.state; },
  };

  connect();
})();
