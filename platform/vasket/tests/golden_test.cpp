// The figures of a fixed set of backtests (golden_cases.h), recorded bit
// for bit from the plain bar-by-bar runner before the bar loops came: read
// after every tick as a stop condition reads them, and at the end. Two
// faults mended since change some of them on purpose; those cases are listed
// with what they give now, and must differ from what was recorded.
#include "golden_cases.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace {

// Figures one backtest is held to: ticks against the count golden::run reports, trail only in the
// ObservedTicks and BarByBar modes (see expectOutcome), and stats field by field, to the bit.
struct Expected {
  // Cases 9 and 21 end early at 3960 and 3120 ticks; every other recorded case reaches 6000.
  int ticks;
  // Both refused cases in kChanged expect this same trail with ticks 0, so one value serves every
  // run that simulates nothing.
  std::uint64_t trail;
  // Filled by aggregate initialization, so each brace list gives the members in the order
  // StatisticsValues declares them. The doubles are hexadecimal floating literals, which name each
  // value exactly, with no decimal rounding between the recorded runs and this table.
  Marlin::StatisticsValues stats;
};

// clang-format off
const Expected kRecorded[] = {
    {6000, 0x04ac6287f6e6a631ull, {6000, 311, 46, 265, 0x1.3ff42d57bea5dp+3, 0x1.67a66b1fae1p-5, 0x1.afabfa2d88f9p+6, 0x1.266da0d34564p+1, 0x1.3425907a7fp-7, 0x1.64068d09484f4p+8, 0x1.389714ef40911p+13, 0x1.30bf238c10cfcp+13, 0x1.f5fc58cbf054p+7, 0x1.30bf238c10cfcp+13, 0x1.3885cd7c14b7ep+13, 0x1.30bf238c10cfcp+13, 0x1.f1aa7c00fa08p+7, 0x1.30bf238c10cfcp+13}}, // 0 MACross
    {6000, 0x2a6ae4814d51411dull, {6000, 69, 15, 54, 0x1.010cb3a88c4b6p+5, 0x1.13f00eb3228cp-2, 0x1.4514ed1a4aed4p+7, 0x1.698d4147b4d98p+2, 0x1.607ec479b61p-2, 0x1.451c5759b5ddcp+7, 0x1.3d62053834bcp+13, 0x1.38690788d9f9ap+13, 0x1.3888b84c99fcp+7, 0x1.387fe25702541p+13, 0x1.3d381fd8b02a8p+13, 0x1.386afa8f3575cp+13, 0x1.2e0f606b759cp+7, 0x1.387fe25702541p+13}}, // 1 MACross
    {6000, 0x2d2b0d8e3ee12cf3ull, {6000, 190, 14, 176, 0x1.a473aa3d6a43ap+6, 0x1.347f8bc17da4p+1, 0x1.104046acaef3bp+9, 0x1.67d5948ca2977p+4, 0x1.0c0983b92d02p-2, 0x1.6b661c4f3464p+11, 0x1.39c7c7d1204bdp+13, 0x1.dd54faadfbacbp+12, 0x1.2c7529e889d5ep+11, 0x1.dd54faadfbacbp+12, 0x1.3911cbce352dap+13, 0x1.dd54faadfbacbp+12, 0x1.299d39dcdd5d2p+11, 0x1.dd54faadfbacbp+12}}, // 2 MACross
    {6000, 0x370333edd822dac6ull, {6000, 177, 37, 140, 0x1.98e59df3f4edfp+3, 0x1.4eeadd9f7b7p-5, 0x1.e2adc07275f56p+6, 0x1.3244fba200664p+1, 0x1.f2354ec73fcp-7, 0x1.98a8c82f8006ep+7, 0x1.3925dcf2ccb1cp+13, 0x1.35e2b86026ec4p+13, 0x1.a1924952e2cp+6, 0x1.35e2b86026ec4p+13, 0x1.3918c8074ea6ep+13, 0x1.35e2b86026ec4p+13, 0x1.9b07d393dd5p+6, 0x1.35e2b86026ec4p+13}}, // 3 MACross
    {6000, 0x2e93aeb3a7d10b50ull, {6000, 177, 31, 146, 0x1.8c18d1272822bp+3, 0x1.2af089ff158p-8, 0x1.ac571585e5367p+6, 0x1.65782ed533934p+1, 0x1.732b76d7c5dp-5, 0x1.058b86296897ap+8, 0x1.38b5dcf2ccb1fp+13, 0x1.33ac51f9c085dp+13, 0x1.4262be430b08p+7, 0x1.33ac51f9c085dp+13, 0x1.38a8c8074ea7p+13, 0x1.33ac51f9c085dp+13, 0x1.3f1d8363884cp+7, 0x1.33ac51f9c085dp+13}}, // 4 MACross
    {6000, 0xf5bd244ec9f2f7a0ull, {6000, 103, 37, 66, 0x1.6df811e8ddfcp+3, 0x1.98b1cc26d14p-7, 0x1.6f357a624dea9p+6, 0x1.5a88955e60e5p+0, 0x1.6dc203c88aap-6, 0x1.83c748719759fp+5, 0x1.3afbe8e04bc3dp+13, 0x1.386ffdee73612p+13, 0x1.2723d330803p+5, 0x1.39daa3ac53047p+13, 0x1.3af0f4569826cp+13, 0x1.3872910b3ab8dp+13, 0x1.1768d26c2b7p+5, 0x1.39daa3ac53047p+13}}, // 5 MACross
    {6000, 0x17b68b4a4f117d33ull, {6000, 311, 49, 262, 0x1.5473f6a85f414p+4, 0x1.7c03c70884bp-4, 0x1.8d58e499e32cdp+7, 0x1.56cec88e20aecp+2, 0x1.383dbbac668p-4, 0x1.67ac4fab1bf54p+9, 0x1.3884efaaed585p+13, 0x1.283a9e97b5cd7p+13, 0x1.04a5113378aep+9, 0x1.283a9e97b5cd7p+13, 0x1.388p+13, 0x1.283a9e97b5cd7p+13, 0x1.04561684a329p+9, 0x1.283a9e97b5cd7p+13}}, // 6 MACross
    {6000, 0x6d0e46f6a0707645ull, {6000, 2936, 0, 2936, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.b5068dd2008e8p+2, 0x1.3b2e7d1ba21e8p+1, 0x1.175dac0596d71p+14, 0x1.388p+13, -0x1.ec76b0165b5a3p+12, 0x1.175dac0596d69p+14, -0x1.ec76b0165b5a3p+12, 0x1.388p+13, -0x1.ec76b0165b5a3p+12, 0x1.175dac0596d69p+14, -0x1.ec76b0165b5a3p+12}}, // 7 MACross
    {6000, 0x9c7e688fc6ebb7c8ull, {6000, 0, 0, 0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13}}, // 8 MACross
    {3960, 0x7645b9bdcbad5a69ull, {3960, 189, 24, 165, 0x1.566b99fbca12fp+3, 0x1.c69d21e1f328p-3, 0x1.c6b874dbf69ep+5, 0x1.4f71fcf7f5bc8p+1, 0x1.f48009a9312p-5, 0x1.b6707f2c8bfb4p+7, 0x1.38cf97648abe1p+13, 0x1.336cf67829c66p+13, 0x1.58a83b183decp+7, 0x1.336cf67829c66p+13, 0x1.38c27588e6b68p+13, 0x1.336cf67829c66p+13, 0x1.555fc42f3c08p+7, 0x1.336cf67829c66p+13}}, // 9 MACross
    {6000, 0x9c7e688fc6ebb7c8ull, {6000, 0, 0, 0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13}}, // 10 MACross
    {6000, 0x12deaebe8e8fbaacull, {6000, 237, 6, 231, 0x1.1ed6b7937058p+1, 0x1.86cd39995668p-3, 0x1.3aaa0bce41176p+2, 0x1.084b4c942da6ap+6, 0x1.5306b7d96266p-2, 0x1.c548919491235p+10, 0x1.3892065f907aep+13, 0x1.fffc861dcf476p+12, 0x1.c49e1a8546b98p+10, 0x1.fffc861dcf476p+12, 0x1.388p+13, 0x1.fffc861dcf476p+12, 0x1.c40de788c2e28p+10, 0x1.fffc861dcf476p+12}}, // 11 MACross
    {6000, 0xf8b422d616637841ull, {6000, 71, 2, 69, 0x1.f9a95d078e1ep-2, 0x1.00277e78fdp-4, 0x1.1cd99e52e6afp-1, 0x1.77bd6d7a92b96p+3, 0x1.a8e3f873b9dp-5, 0x1.679f546200e79p+7, 0x1.3882de612f22bp+13, 0x1.32e5f614f1481p+13, 0x1.673a130f76a8p+7, 0x1.32e5f614f1481p+13, 0x1.388p+13, 0x1.32e5f614f1481p+13, 0x1.66827ac3adfcp+7, 0x1.32e5f614f1481p+13}}, // 12 RSIReversion
    {6000, 0x2462634f77db9aecull, {6000, 36, 6, 30, 0x1.c0d7a82d53f4p-1, 0x1.02cd2154d152p-2, 0x1.be6365bd9a198p+1, 0x1.da50cc6c56f2dp+3, 0x1.0e59aaf8abdp-4, 0x1.6388a84f45159p+6, 0x1.388bc2d884539p+13, 0x1.35d3757fa902ap+13, 0x1.5c26ac6da878p+6, 0x1.35d4d4e5bd4f6p+13, 0x1.388565e6e5239p+13, 0x1.35d4d4e5bd4f6p+13, 0x1.58488093ea18p+6, 0x1.35d4d4e5bd4f6p+13}}, // 13 RSIReversion
    {6000, 0x3bbe0ae34922cf1eull, {6000, 89, 0, 89, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.d8119f4363fe3p+4, 0x1.8fdaf6d18fccp-2, 0x1.1071764e78c7ap+8, 0x1.388p+13, 0x1.2ffa4acf4febp+13, 0x1.10b6a61602ap+8, 0x1.2ffc744d8c39dp+13, 0x1.388p+13, 0x1.2ffc744d8c39dp+13, 0x1.1071764e78c6p+8, 0x1.2ffc744d8c39dp+13}}, // 14 RSIReversion
    {6000, 0x21dc403187a902baull, {6000, 608, 0, 608, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.29d2e9e1993dp+2, 0x1.f685a8c1a8d2p-2, 0x1.6f0e6be33db8bp+9, 0x1.388p+13, 0x1.218f1941cc246p+13, 0x1.6f0e6be33dbap+9, 0x1.218f1941cc246p+13, 0x1.388p+13, 0x1.218f1941cc246p+13, 0x1.6f0e6be33dbap+9, 0x1.218f1941cc246p+13}}, // 15 RSIReversion
    {6000, 0x89303d1666d0f989ull, {6000, 53, 0, 53, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.a99889d427fc7p+6, 0x1.0e59aaf8abdp-4, 0x1.affb4b372f72ap+7, 0x1.3883ea5e32765p+13, 0x1.31beb36d0ef57p+13, 0x1.b14dbc48e038p+7, 0x1.31c012d323423p+13, 0x1.388p+13, 0x1.31c012d323423p+13, 0x1.affb4b372f74p+7, 0x1.31c012d323423p+13}}, // 16 RSIReversion
    {6000, 0x9a7ddd752eb5e077ull, {6000, 183, 40, 143, 0x1.4c305c87eacfap+3, 0x1.3a22569d5bp-3, 0x1.84ec99aea44cap+6, 0x1.6f2982284d0bcp+1, 0x1.abc3017fe5p-6, 0x1.97a20f1421d2bp+7, 0x1.38b3ddfa8c6cbp+13, 0x1.352b50f70cc14p+13, 0x1.c44681bfd5b8p+6, 0x1.352b50f70cc14p+13, 0x1.38a42d4f8b6d5p+13, 0x1.352b50f70cc14p+13, 0x1.bc6e2c3f5608p+6, 0x1.352b50f70cc14p+13}}, // 17 ChannelBreakout
    {6000, 0xab95698d06c9159bull, {6000, 33, 13, 20, 0x1.cb1877cfcdfbdp+4, 0x1.7bda53726108p-3, 0x1.2952983fb5e9bp+7, 0x1.554075e105164p+2, 0x1.02c354f759f8p-3, 0x1.dc76b647d6a0ep+5, 0x1.3d0e05615889fp+13, 0x1.387e0cf9a483ep+13, 0x1.c9e2f0c76ccp+5, 0x1.3b48d3aab7011p+13, 0x1.3ceea40b568b3p+13, 0x1.388p+13, 0x1.a74c3af2fc8p+5, 0x1.3b48d3aab7011p+13}}, // 18 ChannelBreakout
    {6000, 0x96c64bdef10df9bdull, {6000, 249, 2, 247, 0x1.dfb277a8cef6p-2, 0x1.716859eed38p-8, 0x1.e57819108a44p-2, 0x1.a1cec009d70dfp+3, 0x1.49fbc3e2911p-5, 0x1.a07ae15fb12dbp+8, 0x1.38805caea22b1p+13, 0x1.2b7ff3e534983p+13, 0x1.a00d192db25cp+8, 0x1.2b7ff3e534983p+13, 0x1.388p+13, 0x1.2b7ff3e534983p+13, 0x1.a00183596cfap+8, 0x1.2b7ff3e534983p+13}}, // 19 ChannelBreakout
    {6000, 0xbabfb468582c5a13ull, {6000, 1176, 0, 1176, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.8b982a7b4ca2cp+4, 0x1.e2bd552bc112p-1, 0x1.ab9d4bb52fd6dp+12, 0x1.388p+13, 0x1.8ac56895a051ap+11, 0x1.ab9d4bb52fd73p+12, 0x1.8ac56895a051ap+11, 0x1.388p+13, 0x1.8ac56895a051ap+11, 0x1.ab9d4bb52fd73p+12, 0x1.8ac56895a051ap+11}}, // 20 ChannelBreakout
    {3120, 0xd520601113b83416ull, {3120, 5, 1, 4, 0x1.05ae573e1c435p+6, 0x1.05ae573e1c435p+6, 0x1.05ae573e1c435p+6, 0x1.25c27b14df88ap+2, 0x1.fe6a7833a4f8p-2, 0x1.7ea6a7ff01d4fp+3, 0x1.3a8892d6f064cp+13, 0x1.385816601b15cp+13, 0x1.78fce220e5cp+3, 0x1.3a2bb3047c78p+13, 0x1.3a66a45f199c9p+13, 0x1.385b47b09d641p+13, 0x1.d78ad4e9248p+2, 0x1.3a2bb3047c78p+13}}, // 21 ChannelBreakout
    {6000, 0xcbbf15a41328be80ull, {6000, 44, 6, 38, 0x1.9efe64208d045p+6, 0x1.0eeab5deff64p-3, 0x1.502d169d9860dp+7, 0x1.166ed4cd69eep+1, 0x1.eee3c1b405p-6, 0x1.e8982961fc1e1p+5, 0x1.3c9f298fab529p+13, 0x1.38603ed20a89ep+13, 0x1.e83e8d0f3p+4, 0x1.3bd81c3114658p+13, 0x1.3c8d8ffd3d43bp+13, 0x1.386622891885ap+13, 0x1.c60c4021a38p+4, 0x1.3bd81c3114658p+13}}, // 22 MACross
    {6000, 0xef58cc8811684f4dull, {6000, 44, 4, 40, 0x1.91af626d0b423p+5, 0x1.241ab6d7cdf3p-1, 0x1.f4dbdab29bafcp+5, 0x1.49a208009d1bp+1, 0x1.12243eaa19b6p-2, 0x1.2e47b2c1bd1aap+6, 0x1.3904e4cb244a4p+13, 0x1.3730d194d961fp+13, 0x1.4f2e6b269e1p+5, 0x1.38184c752f216p+13, 0x1.38f34b38b63b6p+13, 0x1.37352627d4cdep+13, 0x1.4ad9d82b322p+5, 0x1.38184c752f216p+13}}, // 23 MACross
    {6000, 0xe0c515182f01f360ull, {6000, 88, 16, 72, 0x1.a3bac1dfa1b68p+4, 0x1.4d357fc5865p-4, 0x1.f3aeac32f516ep+6, 0x1.0373ad6bebcd4p+1, 0x1.55b3eb53a5ap-3, 0x1.bdd64683150d5p+6, 0x1.3ae9ce29f3396p+13, 0x1.38568a52d206fp+13, 0x1.fe1d5e93798p+5, 0x1.38ebb0cb5fbfep+13, 0x1.3ad73d39e9a2ep+13, 0x1.3857c146a39c1p+13, 0x1.eb8c6e89e3p+5, 0x1.38ebb0cb5fbfep+13}}, // 24 MACross
};

// Cases whose figures a mended fault changes.
struct Changed {
  // Position of the case in both golden::cases() and kRecorded; changed() looks entries up by it.
  std::size_t index;
  // Text put into the failure message and the scoped trace, so a failing entry names its reason.
  const char *why;
  // Passed to expectOutcome as the error that every mode must report. The two refused cases give
  // the strategy's refusal text, the others the empty text.
  const char *error; // the backtest's error now, or empty
  // Figures that every mode must give now. For the two refused cases, ticks and the four counts
  // are 0, because the first tick fails before anything is simulated.
  Expected now;
};
// Each index here is skipped by the first test and checked by the second against these figures
// instead of kRecorded. Cases 23 and 24 keep their counts and profit figures, but their total loss
// and final balance move.
const Changed kChanged[] = {
    // A crossover of two averages of the same length never trades and
    // scored the deposit; a fast average longer than the slow one traded the
    // crossover upside down. Both are refused now.
    {10, "FastPeriod = SlowPeriod is refused",
     "strategy 'MACross' refused the combination: FastPeriod (20) must be below SlowPeriod (20)",
     {0, 0xcbf29ce484222325ull, {0, 0, 0, 0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13}}},
    {11, "FastPeriod > SlowPeriod is refused",
     "strategy 'MACross' refused the combination: FastPeriod (25) must be below SlowPeriod (7)",
     {0, 0xcbf29ce484222325ull, {0, 0, 0, 0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13, 0x1.388p+13, 0x1.388p+13, 0x0p+0, 0x1.388p+13}}},
    // A short position's stop loss compared the bid plus the bar's spread
    // with its entry, but is bought back at the ask: with an extra spread or
    // ask bars, shorts were stopped late. The stop now measures the ask.
    {23, "short stop loss measured at the ask (extra spread)", "",
     {6000, 0x921246bc859ee209ull, {6000, 44, 4, 40, 0x1.91af626d0b423p+5, 0x1.241ab6d7cdf3p-1, 0x1.f4dbdab29bafcp+5, 0x1.35cf9909dc6f4p+1, 0x1.382cf83b413fp+0, 0x1.3246f6f800e97p+6, 0x1.38fbfae220a36p+13, 0x1.37332b3becaedp+13, 0x1.4cd4c413513p+5, 0x1.38104decc299ep+13, 0x1.38ea614fb2948p+13, 0x1.37377fcee81acp+13, 0x1.48803117e54p+5, 0x1.38104decc299ep+13}}},
    {24, "short stop loss measured at the ask (ask bars)", "",
     {6000, 0xe38a8f72904571fcull, {6000, 88, 16, 72, 0x1.a3bac1dfa1b68p+4, 0x1.4d357fc5865p-4, 0x1.f3aeac32f516ep+6, 0x1.0373ad6bebcd4p+1, 0x1.55b3eb53a5ap-3, 0x1.bb86f02372549p+6, 0x1.3ae9ce29f3396p+13, 0x1.38568a52d206fp+13, 0x1.f97eb1d4341p+5, 0x1.38f04f781f055p+13, 0x1.3ad73d39e9a2ep+13, 0x1.3857c146a39c1p+13, 0x1.e6edc1ca9d9p+5, 0x1.38f04f781f055p+13}}},
};
// clang-format on

std::uint64_t bits(double v) {
  // Exact bit pattern of a double: 0.0 and -0.0 differ here although == calls them equal, and a
  // NaN matches itself, so figures must agree to the last bit, sign of zero included.
  // std::bit_cast only compiles because double and std::uint64_t have the same size.
  return std::bit_cast<std::uint64_t>(v);
}

// Pointers to the double members of StatisticsValues, walked by same() and expectSame(). A double
// member left out of this list is compared by neither. Its position here is the field number that
// expectSame() prints, 0 being maxProfit and 13 finalBalance.
const double Marlin::StatisticsValues::*const kDoubles[] = {
    &Marlin::StatisticsValues::maxProfit,      &Marlin::StatisticsValues::minProfit,
    &Marlin::StatisticsValues::totalProfit,    &Marlin::StatisticsValues::maxLoss,
    &Marlin::StatisticsValues::minLoss,        &Marlin::StatisticsValues::totalLoss,
    &Marlin::StatisticsValues::maxEquity,      &Marlin::StatisticsValues::minEquity,
    &Marlin::StatisticsValues::maxFallEquity,  &Marlin::StatisticsValues::finalEquity,
    &Marlin::StatisticsValues::maxBalance,     &Marlin::StatisticsValues::minBalance,
    &Marlin::StatisticsValues::maxFallBalance, &Marlin::StatisticsValues::finalBalance};

// Equality of whole figures, for where one yes or no is wanted rather than a report: the counts by
// value, then every kDoubles field by bits, giving false at the first difference.
bool same(const Marlin::StatisticsValues &a, const Marlin::StatisticsValues &b) {
  if (a.tickSimulated != b.tickSimulated || a.tradeCount != b.tradeCount ||
      a.profitableTrades != b.profitableTrades || a.lossTrades != b.lossTrades) {
    return false;
  }
  for (auto field : kDoubles) {
    if (bits(a.*field) != bits(b.*field)) {
      return false;
    }
  }
  return true;
}

// Reporting counterpart of same(): each mismatch is its own non-fatal failure, so every differing
// field of a case shows up in one run, not only the first.
void expectSame(const Marlin::StatisticsValues &got, const Marlin::StatisticsValues &want) {
  EXPECT_EQ(got.tickSimulated, want.tickSimulated);
  EXPECT_EQ(got.tradeCount, want.tradeCount);
  EXPECT_EQ(got.profitableTrades, want.profitableTrades);
  EXPECT_EQ(got.lossTrades, want.lossTrades);
  for (std::size_t f = 0; f < std::size(kDoubles); ++f) {
    // The comparison is on bits, but the message prints both values as numbers under the field's
    // kDoubles position, so they can be read.
    EXPECT_EQ(bits(got.*kDoubles[f]), bits(want.*kDoubles[f]))
        << "field " << f << ": " << got.*kDoubles[f] << " against " << want.*kDoubles[f];
  }
}

// Linear search of kChanged for an index. nullptr means the case is held to kRecorded. If one
// index were listed twice, the first entry would win.
const Changed *changed(std::size_t index) {
  for (const Changed &c : kChanged) {
    if (c.index == index) {
      return &c;
    }
  }
  return nullptr;
}

// Every case is run once in each of these four modes, with a fresh golden::run call each time.
const golden::Mode kModes[] = {golden::Mode::Ticks, golden::Mode::ObservedTicks, golden::Mode::BarByBar,
                               golden::Mode::Runs};

// Checks one outcome in this order: the error text, the tick count, the trail (only in the
// ObservedTicks and BarByBar modes), and then every statistics figure. All checks are non-fatal,
// so a wrong error is reported together with the figures that follow from it.
void expectOutcome(const golden::Outcome &got, golden::Mode mode, const char *error, const Expected &want) {
  EXPECT_EQ(got.error, error);
  EXPECT_EQ(got.ticks, want.ticks);
  // Outcomes of the Ticks and Runs modes are not checked against the trail.
  if (mode == golden::Mode::ObservedTicks || mode == golden::Mode::BarByBar) {
    EXPECT_EQ(got.trail, want.trail);
  }
  expectSame(got.stats, want.stats);
}

// Every way of running a backtest gives the recorded figures: the bar loops
// with or without reading between ticks, the strategies called bar by bar,
// and runs of ticks.
TEST(Golden, FiguresOfTheRecordedBacktestsAreUnchanged) {
  // One Bars object serves every case and mode, since golden::run takes it by reference.
  golden::Bars bars;
  const auto &cases = golden::cases();
  // kRecorded[i] is read for cases[i], so the table must match the case list one for one. A case
  // added without its recorded figures stops the test here.
  ASSERT_EQ(cases.size(), std::size(kRecorded));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Listed cases differ from kRecorded on purpose and are checked by the next test instead.
    if (changed(i) != nullptr) {
      continue;
    }
    for (golden::Mode mode : kModes) {
      // Names the case, its strategy and the mode (as its enumerator's number), so a failure deep
      // inside expectSame can be traced back.
      SCOPED_TRACE(::testing::Message() << "case " << i << " " << cases[i].strategy << ", mode "
                                        << static_cast<int>(mode));
      // An unchanged case must end with the empty error text in every mode.
      expectOutcome(golden::run(cases[i], bars, mode), mode, "", kRecorded[i]);
    }
  }
}

// Each listed case must really differ from its recorded figures, and must then give its listed
// figures and error text in all four modes.
TEST(Golden, MendedFaultsChangeTheirCasesOnly) {
  golden::Bars bars;
  const auto &cases = golden::cases();
  for (const Changed &c : kChanged) {
    // Guards the indexing of cases below, so an index past the list stops the test instead of
    // reading out of range.
    ASSERT_LT(c.index, cases.size());
    // Fails when an entry's figures and tick count both equal what was recorded: the listed change
    // must show in the figures or in the ticks.
    EXPECT_FALSE(same(c.now.stats, kRecorded[c.index].stats) && c.now.ticks == kRecorded[c.index].ticks)
        << c.why;
    for (golden::Mode mode : kModes) {
      SCOPED_TRACE(::testing::Message() << "case " << c.index << " (" << c.why << "), mode "
                                        << static_cast<int>(mode));
      // Uses the listed error text, so a refused case must be refused the same way in every mode.
      expectOutcome(golden::run(cases[c.index], bars, mode), mode, c.error, c.now);
    }
  }
}

} // namespace
