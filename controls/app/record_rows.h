// One list of the window's sidebar as a list model: each row a record (a map of texts for QML)
// under its id. A new list replaces the rows in place: rows that went away are removed, new ones
// inserted where they stand, changed ones updated, and the others stay as they were, so the
// views keep their delegates and a refresh costs what changed, not what is shown.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QVariantMap>
#include <vector>

namespace kibo::controls {

struct RecordRow {
  QString id;
  QVariantMap record;
  bool operator==(const RecordRow&) const = default;
};

class RecordRows final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { RecordRole = Qt::UserRole + 1, IdRole };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // The rows in their new order, ids unique.
  void replace(std::vector<RecordRow> rows);

 signals:
  void countChanged();

 private:
  void remove_range(int first, int last);
  std::vector<RecordRow> rows_;
};

}  // namespace kibo::controls
