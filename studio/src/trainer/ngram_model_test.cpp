/*
 * Checks the CPU trainer end to end: splitting and re-joining text, deterministic training whose
 * loss falls, the held-out split, repeatable generation that survives a weights round trip through
 * the stored-zip writer and reader, and that reader's refusal of damaged archives.
 */
#include "ngram_model.h"

#include <cmath>

#include <gtest/gtest.h>

#include "zip_store.h"

namespace quorvel::trainer {
namespace {

// 24 examples: six topics asked in four identical rounds, so every question and answer pattern
// repeats often enough for a small model to learn it.
std::vector<Example> fixture_examples() {
    std::vector<Example> out;
    const char* topics[] = {"jadual", "indeks", "graf", "vektor", "memori", "transaksi"};
    for (int round = 0; round < 4; ++round)
        for (const char* t : topics)
            out.push_back({std::string("Apakah ") + t + " dalam QuorvelDB?",
                           std::string("Dalam QuorvelDB, ") + t + " disimpan secara tempatan dan selamat."});
    return out;
}

TEST(NgramTokens, WordsSplitOnSpaceAndPunctuationAndJoinBack) {
    // Covers accented Latin, Greek capitals and CJK as word runs, a doubled space and a tab as
    // separators, punctuation as single tokens, and "x2" as one alphanumeric run.
    auto words = split_words("Héllo,  wörld! (x2) ΟΔΟΣ\t日本");
    EXPECT_EQ(words, (std::vector<std::string>{"Héllo", ",", "wörld", "!", "(", "x2", ")", "ΟΔΟΣ", "日本"}));
    EXPECT_EQ(join_words(words), "Héllo, wörld! (x2) ΟΔΟΣ 日本");
    // 0xFF is never valid UTF-8, so it becomes its own U+FFFD token between the two letters.
    EXPECT_EQ(split_words("a\xff" "b"), (std::vector<std::string>{"a", "\xEF\xBF\xBD", "b"}));
}

TEST(NgramTraining, SameSeedGivesSameLossesAndLossFalls) {
    TrainSettings s;
    s.epochs = 6;
    s.batch_size = 4;
    s.learning_rate = 0.01;
    s.max_length = 128;
    s.seed = seed_from_hex("0123456789abcdef");
    std::vector<double> fractions;
    // Run a reports progress and run b reports none; identical losses show the callback has no
    // effect on training.
    auto a = train_ngram(fixture_examples(), s, [&](const TrainProgress& p) { fractions.push_back(p.fraction); });
    auto b = train_ngram(fixture_examples(), s, nullptr);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->epochs.size(), 6u);
    for (size_t e = 0; e < 6; ++e) {
        EXPECT_EQ(a->epochs[e].loss, b->epochs[e].loss);
        EXPECT_EQ(a->epochs[e].eval_loss, b->epochs[e].eval_loss);
    }
    EXPECT_LT(a->epochs.back().loss, a->epochs.front().loss);
    // The log of the vocabulary size is the loss of a uniform guess over every token, so this
    // shows the model beats chance on held-out data.
    EXPECT_LT(a->epochs.back().eval_loss, std::log(static_cast<double>(a->model.vocabulary().size())));
    EXPECT_EQ(a->eval_examples, 2u);  // a tenth of 24
    // Progress fractions never go back and end at exactly 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // One more in the seed must change the first epoch's loss, so the seed really reaches
    // training.
    s.seed += 1;
    auto c = train_ngram(fixture_examples(), s, nullptr);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c->epochs.front().loss, a->epochs.front().loss);
}

TEST(NgramTraining, TwoExamplesHoldOneOut) {
    TrainSettings s;
    s.max_length = 128;
    // Two examples give one held out and one trained on, the smallest split the header describes.
    auto out = train_ngram({{"a b", "c"}, {"d", "e"}}, s, nullptr);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->eval_examples, 1u);
    EXPECT_EQ(out->train_examples, 1u);
}

TEST(NgramInference, SamePromptSameAnswerAlsoAfterABundleRoundTrip) {
    TrainSettings s;
    s.epochs = 5;
    s.batch_size = 4;
    s.learning_rate = 0.01;
    s.max_length = 128;
    auto trained = train_ngram(fixture_examples(), s, nullptr);
    ASSERT_TRUE(trained.ok());
    const NgramModel& model = trained->model;
    // Sampling is seeded by the prompt, so asking twice gives the same text and token count.
    auto first = model.generate("Apakah graf dalam QuorvelDB?", 64);
    auto second = model.generate("Apakah graf dalam QuorvelDB?", 64);
    EXPECT_EQ(first.text, second.text);
    EXPECT_EQ(first.tokens, second.tokens);
    EXPECT_LE(first.tokens, 64u);
    EXPECT_EQ(first.text.find("<unk>"), std::string::npos);

    // The weights go through the stored-zip writer and reader and the vocabulary is rebuilt with
    // from_words, the same path a bundle takes when loaded.
    const std::string zip = write_stored_zip({{"vocab.txt", "x"}, {"weights.bin", model.weights_bytes()}});
    auto entries = read_stored_zip(zip);
    ASSERT_TRUE(entries.ok());
    auto vocab = Vocabulary::from_words(model.vocabulary().words());
    ASSERT_TRUE(vocab.ok());
    // Entry 1 is weights.bin, in the order the entries were written.
    auto reloaded = NgramModel::from_bytes(std::move(vocab).value(), (*entries)[1].data);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(reloaded->generate("Apakah graf dalam QuorvelDB?", 64).text, first.text);
    EXPECT_EQ(reloaded->parameter_count(), model.parameter_count());
}

TEST(ZipStore, DamagedArchivesAreRefusedNotRead) {
    const std::string zip = write_stored_zip({{"a.txt", "hello"}, {"b.bin", std::string(300, '\x7f')}});
    auto ok = read_stored_zip(zip);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)[0].data, "hello");
    std::string flipped = zip;
    // Offset 35 lies past the 30-byte ZIP local header and the five-byte name "a.txt"; the reader
    // must refuse the archive after that one bit changes.
    flipped[30 + 5] ^= 1;  // a byte of the first entry's data
    EXPECT_FALSE(read_stored_zip(flipped).ok());
    // Every seventh prefix length from 0 upwards, so headers, data and the central directory are
    // each cut somewhere.
    for (size_t cut = 0; cut < zip.size(); cut += 7) EXPECT_FALSE(read_stored_zip(zip.substr(0, cut)).ok());
    std::string bad_offset = zip;
    // With no archive comment the end-of-central-directory record is the last 22 bytes, and size
    // minus 6 is the low byte of its directory offset.
    bad_offset[zip.size() - 6] = '\xff';  // directory offset
    EXPECT_FALSE(read_stored_zip(bad_offset).ok());
}

}  // namespace
}  // namespace quorvel::trainer
