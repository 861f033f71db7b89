#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "text_index_words.h"

namespace {

// A document's plain text of about n words drawn from a vocabulary of 2000, the shape of
// what every post of a document hands to the full-text index.
std::string MakeText(int words) {
    std::mt19937 random(3);
    std::string text;
    for (int i = 0; i < words; ++i) {
        const unsigned w = random() % 2000;
        text += "word" + std::to_string(w);
        text += (i % 12 == 11) ? ". " : " ";
    }
    return text;
}

void BM_ExtractTextWords(benchmark::State& state) {
    const std::string text = MakeText(int(state.range(0)));
    ostrim::TLanguageStringList stopWords = ostrim::MakeStopWordList(ostrim::kAnsiStandard);
    ostrim::TCharSet space, include;
    ostrim::GetDefaultTextIndexParams(stopWords, space, include);
    ostrim::TLanguageStringList words = ostrim::MakeStopWordList(
        state.range(1) == 0 ? ostrim::kAnsiStandard : ostrim::EngineLocale{1033, 0});
    for (auto _ : state) {
        ostrim::ExtractTextWords(text, words, space, include, true, false);
        benchmark::DoNotOptimize(words.Count());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_ExtractTextWords)->Args({2000, 0})->Args({2000, 1});

}  // namespace
