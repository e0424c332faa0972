// The rows of any host answer: whatever `decode_rows` accepts must survive a trip back through the
// parameter encoder (the rows written as one CBOR array read back as the same rows), and a refusal
// must say why. Read where they lie (`RowViews`), the same bytes give the same refusal, and every row
// the same entry or the same failure as its JSON row.
#include "velkor-actor-plugin/persistence/fs_entry.h"
#include "velkor-actor-plugin/persistence/gateway.h"

#include <cstdlib>
#include <string>

namespace {

using namespace velkor::plugin::persistence;

bool same(const velkor::Result<FsEntry>& a, const velkor::Result<FsEntry>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().text() == b.error().text();
  return a->path == b->path && a->name == b->name && a->is_directory == b->is_directory && a->content == b->content &&
         a->mode == b->mode && a->uid == b->uid && a->gid == b->gid && a->size == b->size &&
         a->atime_ms == b->atime_ms && a->mtime_ms == b->mtime_ms && a->ctime_ms == b->ctime_ms &&
         a->birthtime_ms == b->birthtime_ms && a->symlink_target == b->symlink_target && a->nlink == b->nlink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto rows = decode_rows({data, size});
  const auto views = RowViews::of({data, size});
  if (!rows) {
    if (rows.error().text().empty()) std::abort();
    if (views || views.error().text() != rows.error().text()) std::abort();
    return 0;
  }
  if (!views) std::abort();
  std::size_t at = 0;
  (void)views->each([&](const velkor::cbor::View& row) -> velkor::Result<void> {
    if (at >= rows->size()) std::abort();
    if (!same(FsEntry::from_view(row), FsEntry::from_row((*rows)[at]))) std::abort();
    Row json = (*rows)[at++];
    const auto a = optional_content_view(row_column(row, "content"), "content");
    const auto b = optional_content_col(json, "content");
    if (a.has_value() != b.has_value() || (a ? *a != *b : a.error().text() != b.error().text())) std::abort();
    return {};
  });
  if (at != rows->size()) std::abort();
  Params again;
  for (const Row& r : *rows) again.push_back(r);
  const auto bytes = cbor_params(again);
  if (!bytes) std::abort();
  const auto second = decode_rows(bytes->span());
  if (!second || *second != *rows) std::abort();
  return 0;
}
