#include "controls/app/record_rows.h"

#include <unordered_map>
#include <unordered_set>

namespace kibo::controls {

int RecordRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant RecordRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const RecordRow& row = rows_[static_cast<size_t>(index.row())];
  if (role == RecordRole) return row.record;
  if (role == IdRole) return row.id;
  return {};
}

QHash<int, QByteArray> RecordRows::roleNames() const {
  return {{RecordRole, "record"}, {IdRole, "rowId"}};
}

void RecordRows::remove_range(int first, int last) {
  beginRemoveRows({}, first, last);
  rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
  endRemoveRows();
}

void RecordRows::replace(std::vector<RecordRow> rows) {
  const int before = count();
  std::unordered_set<QString> kept;
  kept.reserve(rows.size());
  for (const RecordRow& row : rows) kept.insert(row.id);
  // Rows that went away, from the end so that the indexes before stay true.
  for (int i = count() - 1; i >= 0;) {
    if (kept.count(rows_[static_cast<size_t>(i)].id) > 0) {
      --i;
      continue;
    }
    int first = i;
    while (first > 0 && kept.count(rows_[static_cast<size_t>(first - 1)].id) == 0) --first;
    remove_range(first, i);
    i = first - 1;
  }
  // The rows left keep their order in the new list unless the runner reordered them; then the
  // list starts over.
  std::unordered_map<QString, size_t> old_position;
  old_position.reserve(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) old_position.emplace(rows_[i].id, i);
  size_t next_old = 0;
  for (const RecordRow& row : rows) {
    auto found = old_position.find(row.id);
    if (found == old_position.end()) continue;
    if (found->second != next_old) {
      beginResetModel();
      rows_ = std::move(rows);
      endResetModel();
      if (count() != before) emit countChanged();
      return;
    }
    ++next_old;
  }
  // Insert the new rows where they stand and update the changed ones, in one pass.
  size_t at = 0;
  for (size_t i = 0; i < rows.size();) {
    if (at < rows_.size() && rows_[at].id == rows[i].id) {
      if (!(rows_[at].record == rows[i].record)) {
        rows_[at].record = std::move(rows[i].record);
        const QModelIndex changed = index(static_cast<int>(at));
        emit dataChanged(changed, changed, {RecordRole});
      }
      ++at;
      ++i;
      continue;
    }
    // A run of new rows before the next kept one.
    size_t end = i;
    while (end < rows.size() && old_position.count(rows[end].id) == 0) ++end;
    const int first = static_cast<int>(at);
    beginInsertRows({}, first, first + static_cast<int>(end - i) - 1);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at),
                 std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(i)),
                 std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    endInsertRows();
    at += end - i;
    i = end;
  }
  if (count() != before) emit countChanged();
}

}  // namespace kibo::controls
