// Decodes one pasted encoded name (or the last component of a pasted full path) and can rename that file
// in place.  Its state belongs to the settings screen, so it survives a change of tab.

import { signal, type Signal } from '@preact/signals';

import { error_text } from '../../lib/error_text';
import { is_full_path, last_path_component } from '../../lib/paths';
import { invoke } from '../../shell';

export interface DecodeState {
  input: Signal<string>;
  result: Signal<string>;
  error: Signal<string>;
  busy: Signal<boolean>;
}

export function create_decode_state(): DecodeState {
  return { input: signal(''), result: signal(''), error: signal(''), busy: signal(false) };
}

async function identify(s: DecodeState): Promise<void> {
  s.busy.value = true;
  s.result.value = '';
  s.error.value = '';
  const text = s.input.value.trim();
  try {
    s.result.value = await invoke('decode_filename', { encoded: is_full_path(text) ? last_path_component(text) : text });
  } catch (e) {
    s.error.value = error_text(e);
  } finally {
    s.busy.value = false;
  }
}

async function rename_in_place(s: DecodeState): Promise<void> {
  const text = s.input.value.trim();
  s.busy.value = true;
  s.error.value = '';
  try {
    const path = await invoke('recover_orphan_file', { cipheredPath: text });
    s.result.value = `Renamed to ${path}`;
    s.input.value = '';
  } catch (e) {
    s.error.value = error_text(e);
  } finally {
    s.busy.value = false;
  }
}

export function DecodeNamePanel({ state }: { state: DecodeState }) {
  const input = state.input.value;
  const result = state.result.value;
  const error = state.error.value;
  const busy = state.busy.value;
  return (
    <div class="decode-tool" data-tool="decode-name">
      <div class="tool-line">
        <input
          type="text"
          class="tool-input decode-input"
          placeholder="Paste encoded name or /full/path"
          aria-label="Encoded name or full path"
          spellcheck={false}
          autocomplete="off"
          value={input}
          onInput={(e) => {
            state.input.value = (e.currentTarget as HTMLInputElement).value;
          }}
        />
        <button
          type="button"
          class="tool-btn-primary"
          disabled={input === '' || busy}
          onClick={() => void identify(state)}
        >
          {busy ? 'Working…' : 'Identify'}
        </button>
      </div>
      {result !== '' && (
        <div class="decode-result">
          <p class="label-tertiary">Original name:</p>
          <p class="decode-result-name">{result}</p>
          {is_full_path(input.trim()) && (
            <button
              type="button"
              class="tool-btn-small decode-rename"
              disabled={busy}
              onClick={() => void rename_in_place(state)}
            >
              {busy ? 'Renaming…' : 'Rename file in place'}
            </button>
          )}
        </div>
      )}
      {error !== '' && (
        <p class="tool-error-xs" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
