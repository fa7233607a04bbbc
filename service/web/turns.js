// The table of turns: what was heard, the intent, the time from the end of
// speech to the first answer sound, and the service's stages beside it.
const STAGES = ['turn_end_ms', 'transcript_ms', 'text_ms', 'first_encoded_ms', 'first_sent_ms'];

function ms(value) {
  return typeof value === 'number' ? String(Math.round(value)) : '—';
}

export class TurnTable {
  constructor(tbody) {
    this.tbody = tbody;
    this.rows = new Map();  // by round id
  }

  row(round) {
    let row = this.rows.get(round);
    if (row) return row;
    row = document.createElement('tr');
    row.dataset.round = round;
    const cells = ['index', 'said', 'intent', 'first_sound', ...STAGES, 'cut'];
    for (const name of cells) {
      const cell = document.createElement('td');
      cell.dataset.cell = name;
      if (name !== 'said' && name !== 'intent') cell.className = 'num';
      cell.textContent = '—';
      row.appendChild(cell);
    }
    row.querySelector('[data-cell=index]').textContent = String(this.rows.size + 1);
    row.querySelector('[data-cell=cut]').textContent = 'no';
    this.rows.set(round, row);
    this.tbody.appendChild(row);
    return row;
  }

  set(round, name, text) {
    this.row(round).querySelector(`[data-cell=${name}]`).textContent = text;
  }

  heard(round, text, intent) {
    this.set(round, 'said', text || '(nothing recognized)');
    this.set(round, 'intent', intent || '—');
  }

  stages(round, stages) {
    for (const name of STAGES) this.set(round, name, ms(stages[name]));
  }

  firstSound(round, latencyMs) {
    const row = this.row(round);
    row.dataset.latencyMs = String(Math.round(latencyMs));
    this.set(round, 'first_sound', ms(latencyMs));
  }

  cut(round) {
    this.row(round).dataset.cut = 'true';
    this.set(round, 'cut', 'yes');
  }
}
