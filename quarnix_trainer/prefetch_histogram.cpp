/*
 * Turns a map of contexts to prefetch counts into a tab-separated table: one header line, then one
 * row per count, in ascending order, giving how many contexts need that count. For counts a:2,
 * b:2, c:5 the rows are "2<tab>2" and "5<tab>1". write_prefetch_histogram puts that text into a
 * ReplacementFile and commits it.
 */
#include "quarnix_trainer/prefetch_histogram.hpp"

#include <boost/format.hpp>
#include <cstdint>
#include <map>

#include "support/replacement_file.hpp"

namespace quarnix::trainer {

std::string format_prefetch_histogram(const prefetches_needed_t& needed, double p_threshold) {
  std::map<int, std::uint64_t> contexts_per_count;
  for (const auto& [context, count] : needed)
    contexts_per_count[count] += 1;

  std::string text = (boost::format("# of prefetches needed for p=%.2f") % p_threshold).str() +
                     "\tnumber of block sequences\n";
  for (const auto& [count, contexts] : contexts_per_count)
    text += std::to_string(count) + "\t" + std::to_string(contexts) + "\n";
  return text;
}

void write_prefetch_histogram(const std::string& path, const prefetches_needed_t& needed,
                              double p_threshold) {
  const std::string text = format_prefetch_histogram(needed, p_threshold);
  // As the profile beside it, a new one is its owner's alone.
  ReplacementFile file(path, "Unable to write prefetch histogram " + path, 0600);
  file.write(text);
  file.commit();
}

}  // namespace quarnix::trainer
