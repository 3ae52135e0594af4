// Shared behaviour of the screens: loading a list, confirming and running a
// change with the answer shown, and the wide/narrow layout switch.
import { ref, onMounted, onBeforeUnmount } from 'vue';
import { ElMessage, ElMessageBox } from 'element-plus';

// rows, loading, error and reload() for a list loader; `missing` is set when
// the server under test does not offer the route.
export function useList(loader, { immediate = true } = {}) {
  const rows = ref([]);
  const loading = ref(false);
  const error = ref('');
  const missing = ref(false);
  async function reload(...args) {
    loading.value = true;
    error.value = '';
    try {
      rows.value = await loader(...args);
    } catch (e) {
      error.value = e.message;
      missing.value = !!e.missing;
    } finally {
      loading.value = false;
    }
  }
  if (immediate) onMounted(reload);
  return { rows, loading, error, missing, reload };
}

// Runs `action` (after `confirm` text, when given) and shows its outcome;
// returns true on success. Failures are shown with the server's text.
export async function run(action, { confirm, success = '操作成功', title = '请确认' } = {}) {
  if (confirm) {
    try {
      await ElMessageBox.confirm(confirm, title, {
        type: 'warning', confirmButtonText: '确定', cancelButtonText: '取消',
      });
    } catch {
      return false;
    }
  }
  try {
    const ans = await action();
    const n = ans && ans.RowsAffected !== undefined ? `（影响 ${ans.RowsAffected} 条）` : '';
    ElMessage({ type: 'success', message: success + n, showClose: true });
    return ans || true;
  } catch (e) {
    ElMessageBox.alert(e.message, '操作失败', { type: 'error', confirmButtonText: '知道了' }).catch(() => {});
    return false;
  }
}

// true below 768 px: dialogs go full screen and the menu folds away.
export function useNarrow() {
  const narrow = ref(window.innerWidth < 768);
  const on = () => { narrow.value = window.innerWidth < 768; };
  onMounted(() => window.addEventListener('resize', on));
  onBeforeUnmount(() => window.removeEventListener('resize', on));
  return narrow;
}

// "now" as the server's date-time text, YYYY-MM-DD hh:mm:ss.
export function stamp(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// Display form of an RFC 3339 time that some lists answer unconverted.
export function showTime(t) {
  if (!t || !/^\d{4}-\d\d-\d\dT/.test(t)) return t || '';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : stamp(d);
}

// The add/change dialog of a record: open(row) fills the form (a blank one
// for a new record), submit() saves it and keeps the dialog open with the
// server's answer when the save fails.
export function useEditor(blank, { fromRow = (r) => ({ ...r }), save, done }) {
  const visible = ref(false);
  const form = ref(blank());
  const error = ref('');
  const busy = ref(false);
  const editing = ref(false);
  function open(row) {
    form.value = row ? fromRow(JSON.parse(JSON.stringify(row))) : blank();
    editing.value = !!row;
    error.value = '';
    visible.value = true;
  }
  async function submit() {
    error.value = '';
    busy.value = true;
    try {
      await save(form.value, editing.value);
      visible.value = false;
      ElMessage({ type: 'success', message: '已保存', showClose: true });
      if (done) await done();
    } catch (e) {
      error.value = e.message;
    } finally {
      busy.value = false;
    }
  }
  return { visible, form, error, busy, editing, open, submit };
}

// Text area lines <-> list of texts.
export const lines = {
  split: (text) => (text || '').split('\n').map((s) => s.trim()).filter(Boolean),
  join: (list) => (list || []).join('\n'),
};
