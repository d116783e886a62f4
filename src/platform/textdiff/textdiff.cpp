/*
 * Splits texts into lines and aligns two line lists by a longest common subsequence. Diff strips
 * the equal head and tail, fills a table for the middle from its end backwards, then walks it
 * forwards to emit the result. The lines are views, so the texts behind them must outlive the
 * output.
 */
#include "platform/textdiff/textdiff.h"

#include <cstdint>

namespace textdiff {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<Line> Diff(const std::vector<std::string_view>& a_in, const std::vector<std::string_view>& b_in) {
  // Equal head and tail lines need no table; configuration files usually differ little.
  std::size_t head = 0;
  while (head < a_in.size() && head < b_in.size() && a_in[head] == b_in[head]) ++head;
  std::size_t tail = 0;
  // Both bounds leave out the head, so no line is counted twice: for {x} against {x, x} the head
  // takes 1 and the tail stays 0.
  while (tail < a_in.size() - head && tail < b_in.size() - head &&
         a_in[a_in.size() - 1 - tail] == b_in[b_in.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a_in.size() - head - tail;
  const std::size_t m = b_in.size() - head - tail;
  auto a = [&](std::size_t i) { return a_in[head + i]; };
  auto b = [&](std::size_t j) { return b_in[head + j]; };

  // lcs[i][j]: length of the LCS of a[i:] and b[j:].
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  // Each cell reads its lower and right neighbours, so both indexes run down; row n and column m
  // stay 0.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a(i) == b(j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  std::vector<Line> out;
  out.reserve(a_in.size() + b_in.size());
  for (std::size_t i = 0; i < head; ++i) out.push_back({Op::kCommon, a_in[i]});
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a(i) == b(j)) {
      out.push_back({Op::kCommon, a(i)});
      ++i, ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      // A tie also lands here: b against B gives - b, then + B.
      out.push_back({Op::kDelete, a(i)});
      ++i;
    } else {
      out.push_back({Op::kInsert, b(j)});
      ++j;
    }
  }
  for (std::size_t k = a_in.size() - tail; k < a_in.size(); ++k) out.push_back({Op::kCommon, a_in[k]});
  return out;
}

}  // namespace textdiff
