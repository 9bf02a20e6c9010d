/*
 * Decides whether propositional formulas given as text entail a conclusion, and names a falsifying
 * assignment when they do not. Text becomes tokens, the Parser turns tokens into a Formula tree,
 * and compile turns each tree into a postfix Program. check_entailment numbers the atoms of all
 * formulas together, then runs the programs over every truth-table row if the atoms are few, or
 * hands clauses made from the trees to sat_solve if they are many. Programs and clauses rest on
 * the same atom list, 0-based in the first and 1-based in the second. Trees are walked with
 * explicit stacks, because a chain of one connective can be as long as the text allows.
 */
#include "core/logic/logic.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "core/settings/engine_settings.h"

namespace kibo::core {
namespace {

// For states that the code above a call has already ruled out, such as an atom that was not
// numbered. Bad input from outside takes the LogicError path and must not end here, since this
// stops the whole process.
[[noreturn]] void broken_invariant(const char* text) {
  std::fprintf(stderr, "logic: %s\n", text);
  std::abort();
}

// ---------------------------------------------------------------------------------------------
// Unicode classes of identifier characters (Alphabetic and Numeric properties, Unicode 14).

struct CodeRange {
  // Both ends are inclusive, so a single character is written as a range with equal ends, such as
  // {0xAA, 0xAA}.
  char32_t first;
  char32_t last;
};

// in_ranges searches this by bisection, so entries must stay in ascending order and must not
// overlap. An entry out of place would make lookups near it fail silently.
constexpr CodeRange kAlphabetic[] = {
    {0x41, 0x5A}, {0x61, 0x7A}, {0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6},
    {0xD8, 0xF6}, {0xF8, 0x2C1}, {0x2C6, 0x2D1}, {0x2E0, 0x2E4}, {0x2EC, 0x2EC}, {0x2EE, 0x2EE},
    {0x345, 0x345}, {0x370, 0x374}, {0x376, 0x377}, {0x37A, 0x37D}, {0x37F, 0x37F},
    {0x386, 0x386}, {0x388, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1}, {0x3A3, 0x3F5},
    {0x3F7, 0x481}, {0x48A, 0x52F}, {0x531, 0x556}, {0x559, 0x559}, {0x560, 0x588},
    {0x5B0, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2}, {0x5C4, 0x5C5}, {0x5C7, 0x5C7},
    {0x5D0, 0x5EA}, {0x5EF, 0x5F2}, {0x610, 0x61A}, {0x620, 0x657}, {0x659, 0x65F},
    {0x66E, 0x6D3}, {0x6D5, 0x6DC}, {0x6E1, 0x6E8}, {0x6ED, 0x6EF}, {0x6FA, 0x6FC},
    {0x6FF, 0x6FF}, {0x710, 0x73F}, {0x74D, 0x7B1}, {0x7CA, 0x7EA}, {0x7F4, 0x7F5},
    {0x7FA, 0x7FA}, {0x800, 0x817}, {0x81A, 0x82C}, {0x840, 0x858}, {0x860, 0x86A},
    {0x870, 0x887}, {0x889, 0x88E}, {0x8A0, 0x8C9}, {0x8D4, 0x8DF}, {0x8E3, 0x8E9},
    {0x8F0, 0x93B}, {0x93D, 0x94C}, {0x94E, 0x950}, {0x955, 0x963}, {0x971, 0x983},
    {0x985, 0x98C}, {0x98F, 0x990}, {0x993, 0x9A8}, {0x9AA, 0x9B0}, {0x9B2, 0x9B2},
    {0x9B6, 0x9B9}, {0x9BD, 0x9C4}, {0x9C7, 0x9C8}, {0x9CB, 0x9CC}, {0x9CE, 0x9CE},
    {0x9D7, 0x9D7}, {0x9DC, 0x9DD}, {0x9DF, 0x9E3}, {0x9F0, 0x9F1}, {0x9FC, 0x9FC},
    {0xA01, 0xA03}, {0xA05, 0xA0A}, {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30},
    {0xA32, 0xA33}, {0xA35, 0xA36}, {0xA38, 0xA39}, {0xA3E, 0xA42}, {0xA47, 0xA48},
    {0xA4B, 0xA4C}, {0xA51, 0xA51}, {0xA59, 0xA5C}, {0xA5E, 0xA5E}, {0xA70, 0xA75},
    {0xA81, 0xA83}, {0xA85, 0xA8D}, {0xA8F, 0xA91}, {0xA93, 0xAA8}, {0xAAA, 0xAB0},
    {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABD, 0xAC5}, {0xAC7, 0xAC9}, {0xACB, 0xACC},
    {0xAD0, 0xAD0}, {0xAE0, 0xAE3}, {0xAF9, 0xAFC}, {0xB01, 0xB03}, {0xB05, 0xB0C},
    {0xB0F, 0xB10}, {0xB13, 0xB28}, {0xB2A, 0xB30}, {0xB32, 0xB33}, {0xB35, 0xB39},
    {0xB3D, 0xB44}, {0xB47, 0xB48}, {0xB4B, 0xB4C}, {0xB56, 0xB57}, {0xB5C, 0xB5D},
    {0xB5F, 0xB63}, {0xB71, 0xB71}, {0xB82, 0xB83}, {0xB85, 0xB8A}, {0xB8E, 0xB90},
    {0xB92, 0xB95}, {0xB99, 0xB9A}, {0xB9C, 0xB9C}, {0xB9E, 0xB9F}, {0xBA3, 0xBA4},
    {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBBE, 0xBC2}, {0xBC6, 0xBC8}, {0xBCA, 0xBCC},
    {0xBD0, 0xBD0}, {0xBD7, 0xBD7}, {0xC00, 0xC03}, {0xC05, 0xC0C}, {0xC0E, 0xC10},
    {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3D, 0xC44}, {0xC46, 0xC48}, {0xC4A, 0xC4C},
    {0xC55, 0xC56}, {0xC58, 0xC5A}, {0xC5D, 0xC5D}, {0xC60, 0xC63}, {0xC80, 0xC83},
    {0xC85, 0xC8C}, {0xC8E, 0xC90}, {0xC92, 0xCA8}, {0xCAA, 0xCB3}, {0xCB5, 0xCB9},
    {0xCBD, 0xCC4}, {0xCC6, 0xCC8}, {0xCCA, 0xCCC}, {0xCD5, 0xCD6}, {0xCDD, 0xCDE},
    {0xCE0, 0xCE3}, {0xCF1, 0xCF2}, {0xD00, 0xD0C}, {0xD0E, 0xD10}, {0xD12, 0xD3A},
    {0xD3D, 0xD44}, {0xD46, 0xD48}, {0xD4A, 0xD4C}, {0xD4E, 0xD4E}, {0xD54, 0xD57},
    {0xD5F, 0xD63}, {0xD7A, 0xD7F}, {0xD81, 0xD83}, {0xD85, 0xD96}, {0xD9A, 0xDB1},
    {0xDB3, 0xDBB}, {0xDBD, 0xDBD}, {0xDC0, 0xDC6}, {0xDCF, 0xDD4}, {0xDD6, 0xDD6},
    {0xDD8, 0xDDF}, {0xDF2, 0xDF3}, {0xE01, 0xE3A}, {0xE40, 0xE46}, {0xE4D, 0xE4D},
    {0xE81, 0xE82}, {0xE84, 0xE84}, {0xE86, 0xE8A}, {0xE8C, 0xEA3}, {0xEA5, 0xEA5},
    {0xEA7, 0xEB9}, {0xEBB, 0xEBD}, {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xECD, 0xECD},
    {0xEDC, 0xEDF}, {0xF00, 0xF00}, {0xF40, 0xF47}, {0xF49, 0xF6C}, {0xF71, 0xF81},
    {0xF88, 0xF97}, {0xF99, 0xFBC}, {0x1000, 0x1036}, {0x1038, 0x1038}, {0x103B, 0x103F},
    {0x1050, 0x108F}, {0x109A, 0x109D}, {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD},
    {0x10D0, 0x10FA}, {0x10FC, 0x1248}, {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258},
    {0x125A, 0x125D}, {0x1260, 0x1288}, {0x128A, 0x128D}, {0x1290, 0x12B0}, {0x12B2, 0x12B5},
    {0x12B8, 0x12BE}, {0x12C0, 0x12C0}, {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310},
    {0x1312, 0x1315}, {0x1318, 0x135A}, {0x1380, 0x138F}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD},
    {0x1401, 0x166C}, {0x166F, 0x167F}, {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16EE, 0x16F8},
    {0x1700, 0x1713}, {0x171F, 0x1733}, {0x1740, 0x1753}, {0x1760, 0x176C}, {0x176E, 0x1770},
    {0x1772, 0x1773}, {0x1780, 0x17B3}, {0x17B6, 0x17C8}, {0x17D7, 0x17D7}, {0x17DC, 0x17DC},
    {0x1820, 0x1878}, {0x1880, 0x18AA}, {0x18B0, 0x18F5}, {0x1900, 0x191E}, {0x1920, 0x192B},
    {0x1930, 0x1938}, {0x1950, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB}, {0x19B0, 0x19C9},
    {0x1A00, 0x1A1B}, {0x1A20, 0x1A5E}, {0x1A61, 0x1A74}, {0x1AA7, 0x1AA7}, {0x1ABF, 0x1AC0},
    {0x1ACC, 0x1ACE}, {0x1B00, 0x1B33}, {0x1B35, 0x1B43}, {0x1B45, 0x1B4C}, {0x1B80, 0x1BA9},
    {0x1BAC, 0x1BAF}, {0x1BBA, 0x1BE5}, {0x1BE7, 0x1BF1}, {0x1C00, 0x1C36}, {0x1C4D, 0x1C4F},
    {0x1C5A, 0x1C7D}, {0x1C80, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF}, {0x1CE9, 0x1CEC},
    {0x1CEE, 0x1CF3}, {0x1CF5, 0x1CF6}, {0x1CFA, 0x1CFA}, {0x1D00, 0x1DBF}, {0x1DE7, 0x1DF4},
    {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2071, 0x2071},
    {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113},
    {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128},
    {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
    {0x2160, 0x2188}, {0x24B6, 0x24E9}, {0x2C00, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3},
    {0x2D00, 0x2D25}, {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F},
    {0x2D80, 0x2D96}, {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE},
    {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE}, {0x2DE0, 0x2DFF},
    {0x2E2F, 0x2E2F}, {0x3005, 0x3007}, {0x3021, 0x3029}, {0x3031, 0x3035}, {0x3038, 0x303C},
    {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA}, {0x30FC, 0x30FF}, {0x3105, 0x312F},
    {0x3131, 0x318E}, {0x31A0, 0x31BF}, {0x31F0, 0x31FF}, {0x3400, 0x4DBF}, {0x4E00, 0xA48C},
    {0xA4D0, 0xA4FD}, {0xA500, 0xA60C}, {0xA610, 0xA61F}, {0xA62A, 0xA62B}, {0xA640, 0xA66E},
    {0xA674, 0xA67B}, {0xA67F, 0xA6EF}, {0xA717, 0xA71F}, {0xA722, 0xA788}, {0xA78B, 0xA7CA},
    {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9}, {0xA7F2, 0xA805}, {0xA807, 0xA827},
    {0xA840, 0xA873}, {0xA880, 0xA8C3}, {0xA8C5, 0xA8C5}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB},
    {0xA8FD, 0xA8FF}, {0xA90A, 0xA92A}, {0xA930, 0xA952}, {0xA960, 0xA97C}, {0xA980, 0xA9B2},
    {0xA9B4, 0xA9BF}, {0xA9CF, 0xA9CF}, {0xA9E0, 0xA9EF}, {0xA9FA, 0xA9FE}, {0xAA00, 0xAA36},
    {0xAA40, 0xAA4D}, {0xAA60, 0xAA76}, {0xAA7A, 0xAABE}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAAC2},
    {0xAADB, 0xAADD}, {0xAAE0, 0xAAEF}, {0xAAF2, 0xAAF5}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E},
    {0xAB11, 0xAB16}, {0xAB20, 0xAB26}, {0xAB28, 0xAB2E}, {0xAB30, 0xAB5A}, {0xAB5C, 0xAB69},
    {0xAB70, 0xABEA}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFB1D, 0xFB28}, {0xFB2A, 0xFB36},
    {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1},
    {0xFBD3, 0xFD3D}, {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE70, 0xFE74},
    {0xFE76, 0xFEFC}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE}, {0xFFC2, 0xFFC7},
    {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0x10000, 0x1000B}, {0x1000D, 0x10026},
    {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D},
    {0x10080, 0x100FA}, {0x10140, 0x10174}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x10300, 0x1031F}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D},
    {0x103A0, 0x103C3}, {0x103C8, 0x103CF}, {0x103D1, 0x103D5}, {0x10400, 0x1049D},
    {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563},
    {0x10570, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595},
    {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855},
    {0x10860, 0x10876}, {0x10880, 0x1089E}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
    {0x10900, 0x10915}, {0x10920, 0x10939}, {0x10980, 0x109B7}, {0x109BE, 0x109BF},
    {0x10A00, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17},
    {0x10A19, 0x10A35}, {0x10A60, 0x10A7C}, {0x10A80, 0x10A9C}, {0x10AC0, 0x10AC7},
    {0x10AC9, 0x10AE4}, {0x10B00, 0x10B35}, {0x10B40, 0x10B55}, {0x10B60, 0x10B72},
    {0x10B80, 0x10B91}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2},
    {0x10D00, 0x10D27}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAC}, {0x10EB0, 0x10EB1},
    {0x10F00, 0x10F1C}, {0x10F27, 0x10F27}, {0x10F30, 0x10F45}, {0x10F70, 0x10F81},
    {0x10FB0, 0x10FC4}, {0x10FE0, 0x10FF6}, {0x11000, 0x11045}, {0x11071, 0x11075},
    {0x11082, 0x110B8}, {0x110C2, 0x110C2}, {0x110D0, 0x110E8}, {0x11100, 0x11132},
    {0x11144, 0x11147}, {0x11150, 0x11172}, {0x11176, 0x11176}, {0x11180, 0x111BF},
    {0x111C1, 0x111C4}, {0x111CE, 0x111CF}, {0x111DA, 0x111DA}, {0x111DC, 0x111DC},
    {0x11200, 0x11211}, {0x11213, 0x11234}, {0x11237, 0x11237}, {0x1123E, 0x1123E},
    {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D},
    {0x1129F, 0x112A8}, {0x112B0, 0x112E8}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333},
    {0x11335, 0x11339}, {0x1133D, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134C},
    {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11400, 0x11441},
    {0x11443, 0x11445}, {0x11447, 0x1144A}, {0x1145F, 0x11461}, {0x11480, 0x114C1},
    {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x11580, 0x115B5}, {0x115B8, 0x115BE},
    {0x115D8, 0x115DD}, {0x11600, 0x1163E}, {0x11640, 0x11640}, {0x11644, 0x11644},
    {0x11680, 0x116B5}, {0x116B8, 0x116B8}, {0x11700, 0x1171A}, {0x1171D, 0x1172A},
    {0x11740, 0x11746}, {0x11800, 0x11838}, {0x118A0, 0x118DF}, {0x118FF, 0x11906},
    {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x1193F, 0x11942}, {0x119A0, 0x119A7},
    {0x119AA, 0x119D7}, {0x119DA, 0x119DF}, {0x119E1, 0x119E1}, {0x119E3, 0x119E4},
    {0x11A00, 0x11A32}, {0x11A35, 0x11A3E}, {0x11A50, 0x11A97}, {0x11A9D, 0x11A9D},
    {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08}, {0x11C0A, 0x11C36}, {0x11C38, 0x11C3E},
    {0x11C40, 0x11C40}, {0x11C72, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
    {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A},
    {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D41}, {0x11D43, 0x11D43}, {0x11D46, 0x11D47},
    {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91},
    {0x11D93, 0x11D96}, {0x11D98, 0x11D98}, {0x11EE0, 0x11EF6}, {0x11FB0, 0x11FB0},
    {0x12000, 0x12399}, {0x12400, 0x1246E}, {0x12480, 0x12543}, {0x12F90, 0x12FF0},
    {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A70, 0x16ABE}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F}, {0x16B40, 0x16B43},
    {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E7F}, {0x16F00, 0x16F4A},
    {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122},
    {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A},
    {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9E, 0x1BC9E},
    {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514},
    {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0},
    {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA}, {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734},
    {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E}, {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8},
    {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB}, {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E14E, 0x1E14E}, {0x1E290, 0x1E2AD},
    {0x1E2C0, 0x1E2EB}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE},
    {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E900, 0x1E943}, {0x1E947, 0x1E947},
    {0x1E94B, 0x1E94B}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22},
    {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37},
    {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52},
    {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B},
    {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C},
    {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
};
// The same ordering rule holds here. A character may stand in both tables, as 0x3007 does;
// continues_identifier accepts a match in either one, while starts_identifier does not consult
// this table.
constexpr CodeRange kNumeric[] = {
    {0x30, 0x39}, {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x660, 0x669}, {0x6F0, 0x6F9},
    {0x7C0, 0x7C9}, {0x966, 0x96F}, {0x9E6, 0x9EF}, {0x9F4, 0x9F9}, {0xA66, 0xA6F},
    {0xAE6, 0xAEF}, {0xB66, 0xB6F}, {0xB72, 0xB77}, {0xBE6, 0xBF2}, {0xC66, 0xC6F},
    {0xC78, 0xC7E}, {0xCE6, 0xCEF}, {0xD58, 0xD5E}, {0xD66, 0xD78}, {0xDE6, 0xDEF},
    {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF33}, {0x1040, 0x1049}, {0x1090, 0x1099},
    {0x1369, 0x137C}, {0x16EE, 0x16F0}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9}, {0x1810, 0x1819},
    {0x1946, 0x194F}, {0x19D0, 0x19DA}, {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49}, {0x1C50, 0x1C59}, {0x2070, 0x2070}, {0x2074, 0x2079},
    {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
    {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303A},
    {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F}, {0x3280, 0x3289},
    {0x32B1, 0x32BF}, {0xA620, 0xA629}, {0xA6E6, 0xA6EF}, {0xA830, 0xA835}, {0xA8D0, 0xA8D9},
    {0xA900, 0xA909}, {0xA9D0, 0xA9D9}, {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9},
    {0xFF10, 0xFF19}, {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341}, {0x1034A, 0x1034A},
    {0x103D1, 0x103D5}, {0x104A0, 0x104A9}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E},
    {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x111E1, 0x111F4},
    {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659},
    {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959},
    {0x11C50, 0x11C6C}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4},
    {0x12400, 0x1246E}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E8C7, 0x1E8CF},
    {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

// Finds the first range that starts after c; the one just before it is the only range that can
// hold c. For 0xB5 in kAlphabetic the search stops at {0xBA, 0xBA}, and the range before it,
// {0xB5, 0xB5}, matches. For 0xB6 the same range is found, but its last is smaller, so the answer
// is false.
template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  // When c lies below the first range there is no predecessor, and std::prev would step in front
  // of the array, so that case has to be tested first.
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// ASCII is settled without the table. The underscore has to be named because it is not Alphabetic,
// and digits are left out, so 2x is rejected while x2 is an atom.
bool starts_identifier(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return in_ranges(kAlphabetic, c);
}

// Must accept everything starts_identifier accepts. tokenize_formula enters its atom loop after
// that first test and relies on this one to take the same character; otherwise the loop would
// consume nothing and the tokenizer would stand still on it.
bool continues_identifier(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return in_ranges(kAlphabetic, c) || in_ranges(kNumeric, c);
}

// The position counts characters from 0, not bytes, because it is an index into the tokenizer's
// decoded characters.
LogicError unexpected_token(std::string token, uint64_t position) {
  LogicError e;
  e.kind = LogicError::Kind::UnexpectedToken;
  e.token = std::move(token);
  e.position = position;
  return e;
}

LogicError simple_error(LogicError::Kind kind) {
  LogicError e;
  e.kind = kind;
  return e;
}

// Shared by both depth checks of the Parser, the one on open levels in enter and the one on tree
// depth in node, so that either reports the same limit.
LogicError too_deep() {
  LogicError e;
  e.kind = LogicError::Kind::FormulaTooDeep;
  e.limit = kMaxFormulaDepth;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

struct Parsed {
  // Null in a default Parsed, which stands for the absent right operand of a negation and for the
  // value node returns after a failure.
  std::unique_ptr<Formula> formula;
  uint32_t depth = 0;  // nesting levels from this node down; a chain of one connective is one
};

// The recursive-descent grammar run on an explicit stack of rule frames, so that outside input
// cannot exhaust the call stack; nesting is still bounded, chains only by the text's length.
class Parser {
 public:
  // Keeps a reference, so the token vector must outlive the parser. The position, nesting count
  // and stored error are not reset, so one Parser serves one parse.
  explicit Parser(const std::vector<FormulaToken>& tokens) : tokens_(tokens) {}

  // Starts the outermost rule and steps until the frame stack is empty, which means that the rule
  // has left its value in result_, or until an error is set. The error is looked at first, because
  // result_ and pos_ mean nothing after a failure.
  Result<std::unique_ptr<Formula>, LogicError> parse() {
    call(Rule::Equivalence);
    while (!frames_.empty() && !error_) step();
    if (error_) return err(std::move(*error_));
    // The grammar stops at the first token that cannot extend the formula. P Q therefore ends
    // after P and reports Atom("Q") as the rest, and P) reports RParen here rather than as
    // unbalanced parentheses.
    if (pos_ < tokens_.size()) {
      LogicError e;
      e.kind = LogicError::Kind::TrailingInput;
      e.rest = formula_token_debug(tokens_[pos_]);
      return err(std::move(e));
    }
    return std::move(result_.formula);
  }

 private:
  // Equivalence: implications joined by `<->`, grouping to the left.
  // Implication: conjunctions joined by `|` (to the left); `->` takes a whole implication as its
  //   right side, so it groups to the right and binds looser than `|`.
  // Conjunction: unaries joined by `&`, grouping to the left.
  // Unary: `~` unary, an atom, or a parenthesised equivalence.
  enum class Rule : uint8_t { Equivalence, Implication, Conjunction, Unary };
  // One rule in progress. When a called rule finishes, stage tells this frame what the value in
  // result_ is for, and left holds what the frame has built so far.
  struct Frame {
    Rule rule;
    // 0 means that no operand has been asked for yet; the meaning of the higher stages depends on
    // the rule and is fixed in step.
    uint8_t stage = 0;
    Parsed left;
  };

  // False at the end of the input, so a chain simply ends there and no caller has to test the
  // bound itself.
  bool next_is(FormulaToken::Kind kind) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == kind;
  }
  // push_back can move the frames to new memory, which would leave a reference to the calling
  // frame dangling. A caller therefore sets its stage before the call and returns right after it.
  void call(Rule rule) { frames_.push_back(Frame{rule, 0, {}}); }
  // The value is taken by value, so it has left the frame before pop_back destroys that frame. The
  // same makes it possible to pass result_ itself, as the closing parenthesis does.
  void give(Parsed value) {
    result_ = std::move(value);
    frames_.pop_back();
  }
  // Keeps the first error, which is the one parse returns once the current step ends.
  void fail(LogicError e) {
    if (!error_) error_ = std::move(e);
  }
  // One level deeper (a parenthesis, a negation, the right side of `->`); false past the bound.
  bool enter() {
    // Counts first and compares after, so exactly kMaxFormulaDepth open levels are allowed. Each
    // successful enter is paired with a decrement in the stage that receives the inner value. This
    // bound is what limits frames_: a parenthesis adds four frames, a negation or a right side of
    // -> adds one.
    if (++nesting_ > kMaxFormulaDepth) {
      fail(too_deep());
      return false;
    }
    return true;
  }

  // Joins two operands into one tree node and works out its depth. It is needed beside enter
  // because the two measure different things: ((P)) opens two levels but yields a tree of depth 1,
  // while connectives deepen the tree without opening a level.
  Parsed node(Formula::Kind kind, Parsed left, Parsed right) {
    // `a & b & c` groups to the left; a chain of one connective is one level however long it
    // is, so only what really nests (negations, the right side of `->`, mixed connectives)
    // deepens the tree's count.
    using K = Formula::Kind;
    const bool continues_chain = (kind == K::And || kind == K::Or || kind == K::Iff) &&
                                 left.formula != nullptr && left.formula->kind == kind;
    // With atoms at depth 1, a & b gets 1 + max(1, 1) = 2, and adding & c continues the chain, so
    // max(2, 1 + 1) leaves 2. In a & (b & c) the nested part is on the right, which gives 1 +
    // max(1, 2) = 3.
    const uint32_t depth = continues_chain ? std::max(left.depth, 1 + right.depth)
                                           : 1 + std::max(left.depth, right.depth);
    // The returned Parsed is empty, so callers must look at error_ before they use or give the
    // result.
    if (depth > kMaxFormulaDepth) {
      fail(too_deep());
      return {};
    }
    auto f = std::make_unique<Formula>();
    f->kind = kind;
    f->left = std::move(left.formula);
    f->right = std::move(right.formula);
    return {std::move(f), depth};
  }

  // Runs the top frame until it calls another rule, returns its value, or fails.
  void step() {
    // This reference is valid only until call or give changes frames_. That is why the branches
    // below return at once after either of them.
    Frame& f = frames_.back();
    using TK = FormulaToken::Kind;
    switch (f.rule) {
      case Rule::Equivalence:
      case Rule::Conjunction: {
        // Both rules are the same left-grouping loop over operands and joiners; only the operand
        // rule, the joining token and the node kind differ.
        const bool equivalence = f.rule == Rule::Equivalence;
        const Rule operand = equivalence ? Rule::Implication : Rule::Unary;
        const TK joiner = equivalence ? TK::Iff : TK::And;
        const Formula::Kind kind = equivalence ? Formula::Kind::Iff : Formula::Kind::And;
        if (f.stage == 0) {
          f.stage = 1;
          return call(operand);
        }
        if (f.stage == 1) {
          // Stage 1 means that the first operand has arrived. There is nothing to join it with
          // yet, so it becomes the running left side.
          f.left = std::move(result_);
        } else {
          // Stage 2 means that an operand has arrived after a joiner. Making the running tree the
          // left child is what groups P & Q & R as (P & Q) & R.
          f.left = node(kind, std::move(f.left), std::move(result_));
          if (error_) return;
        }
        // Consuming the joiner commits the frame to another operand, so P & with nothing after it
        // fails in the Unary rule instead of ending as P.
        if (next_is(joiner)) {
          ++pos_;
          f.stage = 2;
          return call(operand);
        }
        return give(std::move(f.left));
      }
      case Rule::Implication:
        // Stage 1 receives the first conjunction, stage 2 a conjunction after |, and stage 3 the
        // right side of ->. Stages 1 and 2 go on to the joiner tests below the switch; stage 3
        // finishes the frame, because its right side has already taken any | or -> that followed.
        switch (f.stage) {
          case 0:
            f.stage = 1;
            return call(Rule::Conjunction);
          case 1: f.left = std::move(result_); break;
          case 2:
            f.left = node(Formula::Kind::Or, std::move(f.left), std::move(result_));
            if (error_) return;
            break;
          case 3: {
            // Closes the level that enter opened at the arrow, before the node is built.
            --nesting_;
            Parsed imp = node(Formula::Kind::Imp, std::move(f.left), std::move(result_));
            if (error_) return;
            return give(std::move(imp));
          }
        }
        if (next_is(TK::Or)) {
          ++pos_;
          f.stage = 2;
          return call(Rule::Conjunction);
        }
        // Reached after the disjunctions on the left have been collected, so P | Q -> R | S
        // becomes (P | Q) -> (R | S). Calling Implication again for the right side makes P -> Q ->
        // R group as P -> (Q -> R), and each such arrow counts as one nesting level until its
        // right side ends.
        if (next_is(TK::Imp)) {
          ++pos_;
          if (!enter()) return;
          f.stage = 3;
          return call(Rule::Implication);
        }
        return give(std::move(f.left));
      case Rule::Unary:
        // Stage 0 matches no case and goes on to the tests on the next token. Stage 1 waits for
        // the operand of a negation, stage 2 for the inside of a parenthesis.
        switch (f.stage) {
          case 1: {
            --nesting_;
            // The operand of a negation is stored as the left child and the right child stays
            // null; the clause builder reads a negation's operand from left.
            Parsed negation = node(Formula::Kind::Not, std::move(result_), Parsed{});
            if (error_) return;
            return give(std::move(negation));
          }
          case 2:
            --nesting_;
            // Any token other than the closing one ends here, so both (P and (P Q) are reported as
            // unbalanced parentheses.
            if (!next_is(TK::RParen)) return fail(simple_error(LogicError::Kind::UnbalancedParentheses));
            ++pos_;
            // Hands on the inner formula itself. Parentheses leave no node, so (P & Q) & R is the
            // same tree as P & Q & R and counts as one chain.
            return give(std::move(result_));
        }
        if (next_is(TK::Not)) {
          ++pos_;
          if (!enter()) return;
          f.stage = 1;
          return call(Rule::Unary);
        }
        // An operand was due but the text has ended. This covers P & and a lone ( as well as an
        // empty text.
        if (pos_ >= tokens_.size()) return fail(simple_error(LogicError::Kind::EmptyFormula));
        const FormulaToken& token = tokens_[pos_++];
        if (token.kind == TK::Atom) {
          auto atom = std::make_unique<Formula>();
          atom->kind = Formula::Kind::Atom;
          atom->name = token.atom;
          return give(Parsed{std::move(atom), 1});
        }
        if (token.kind == TK::LParen) {
          if (!enter()) return;
          f.stage = 2;
          return call(Rule::Equivalence);
        }
        // A token that cannot begin an operand, such as the And in & P at position 0 or the RParen
        // in () at position 1.
        return fail(unexpected_token(formula_token_debug(token), token.position));
    }
  }

  const std::vector<FormulaToken>& tokens_;
  size_t pos_ = 0;
  // Levels open at this moment, not the deepest reached: it falls again when a parenthesis,
  // negation or right side of -> is complete.
  uint32_t nesting_ = 0;
  std::vector<Frame> frames_;
  Parsed result_;  // the value the last finished rule returned
  std::optional<LogicError> error_;
};

// Visits every node of a tree without recursion (pre-order, left before right).
template <typename Visit>
void for_each_node(const Formula& root, Visit&& visit) {
  std::vector<const Formula*> pending{&root};
  while (!pending.empty()) {
    const Formula* f = pending.back();
    pending.pop_back();
    visit(*f);
    // The right child goes on the stack first so that the left one is taken off first.
    if (f->right) pending.push_back(f->right.get());
    if (f->left) pending.push_back(f->left.get());
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluation: a formula compiled to postfix operations over 64-bit words, one bit per
// assignment, so that the truth table evaluates 64 rows at once and nothing recurses.

struct Operation {
  Formula::Kind kind;
  uint32_t atom = 0;  // Atom only: the atom's number
};

struct Program {
  std::vector<Operation> operations;
  // The largest number of values held at once while the program runs. evaluate does not check
  // bounds, so whoever calls it must provide a stack of at least this size.
  size_t stack_needed = 0;
};

// Lays a tree out as postfix operations and measures the value stack they need. Each atom in the
// tree must have an entry in numbers, and the strings behind its keys must still be alive; an atom
// without an entry aborts.
Program compile(const Formula& root, const std::unordered_map<std::string_view, uint32_t>& numbers) {
  Program program;
  // Post-order by an explicit stack: a node is emitted after both of its children.
  std::vector<std::pair<const Formula*, bool>> pending{{&root, false}};
  // Tracks how many values evaluate would hold at this point: an atom adds one, a binary
  // connective turns two into one, a negation changes nothing. For (a & b) | (c & d) it runs 1, 2,
  // 1, 2, 3, 2, 1, so stack_needed is 3.
  size_t depth = 0;
  while (!pending.empty()) {
    auto [f, children_done] = pending.back();
    pending.pop_back();
    if (!children_done && f->kind != Formula::Kind::Atom) {
      // On the first visit the connective goes back under its children, marked as done, and is
      // emitted when it surfaces again. The left child is pushed last so that its operations come
      // first; evaluate relies on that order for ->, whose operands cannot be swapped.
      pending.push_back({f, true});
      if (f->right) pending.push_back({f->right.get(), false});
      if (f->left) pending.push_back({f->left.get(), false});
      continue;
    }
    Operation op{f->kind, 0};
    if (f->kind == Formula::Kind::Atom) {
      auto it = numbers.find(f->name);
      if (it == numbers.end()) broken_invariant("an atom without a number");
      op.atom = it->second;
      program.stack_needed = std::max(program.stack_needed, ++depth);
    } else if (f->kind != Formula::Kind::Not) {
      --depth;
    }
    program.operations.push_back(op);
  }
  return program;
}

// Evaluates under 64 assignments at once; `atom_words[j]` holds atom j's value per assignment.
uint64_t evaluate(const Program& program, const uint64_t* atom_words, std::vector<uint64_t>& stack) {
  // The contents left by an earlier run do not matter, because a slot is written before it is
  // read. This lets callers reuse one stack for many programs.
  uint64_t* top = stack.data();  // one past the last value
  for (const Operation& op : program.operations) {
    switch (op.kind) {
      case Formula::Kind::Atom: *top++ = atom_words[op.atom]; break;
      // Flips all 64 bits, including those that stand for no row, so callers have to mask the
      // result.
      case Formula::Kind::Not: top[-1] = ~top[-1]; break;
      case Formula::Kind::And: --top; top[-1] &= top[0]; break;
      case Formula::Kind::Or: --top; top[-1] |= top[0]; break;
      // The left operand lies below the right one, so this is ~left | right, false only where left
      // is true and right is false.
      case Formula::Kind::Imp: --top; top[-1] = ~top[-1] | top[0]; break;
      case Formula::Kind::Iff: --top; top[-1] = ~(top[-1] ^ top[0]); break;
    }
  }
  // A complete postfix program reduces to a single value. An empty program would read in front of
  // the stack here, but compile emits at least one operation for any tree.
  return top[-1];
}

// ---------------------------------------------------------------------------------------------
// Clause form.

class ClauseFormBuilder {
 public:
  // Variables start at 1 because a literal is a signed number and 0 has no sign; literal_of also
  // uses 0 to say that there is no literal. The map's keys point into the caller's strings, so
  // atoms must outlive the builder.
  explicit ClauseFormBuilder(std::span<const std::string> atoms) {
    numbers_.reserve(atoms.size());
    for (size_t i = 0; i < atoms.size(); ++i) numbers_.emplace(atoms[i], int32_t(i + 1));
    form_.atom_count = uint32_t(atoms.size());
    // Helper variables continue after the atoms: with three atoms, the first one defined is 4. A
    // variable number up to atom_count thus means an atom.
    form_.variable_count = uint32_t(atoms.size());
  }

  // Adds clauses that hold exactly when `root` has the given truth value. Conjunctions asserted
  // true and disjunctions asserted false split into their parts, left before right; chains of
  // any length are walked without recursion.
  void assert_value(const Formula& root, bool truth) {
    std::vector<std::pair<const Formula*, bool>> pending{{&root, truth}};
    while (!pending.empty()) {
      const auto [f, value] = pending.back();
      pending.pop_back();
      // Asserting a negation is asserting its operand with the opposite value, so it costs no
      // clause and no variable.
      if (f->kind == Formula::Kind::Not) {
        pending.push_back({f->left.get(), !value});
        continue;
      }
      if (value && f->kind == Formula::Kind::And) {
        pending.push_back({f->right.get(), true});
        pending.push_back({f->left.get(), true});
        continue;
      }
      if (!value && f->kind == Formula::Kind::Or) {
        pending.push_back({f->right.get(), false});
        pending.push_back({f->left.get(), false});
        continue;
      }
      // An implication is false in just one way, with its left side true and its right side false,
      // so it splits into those two assertions.
      if (!value && f->kind == Formula::Kind::Imp) {
        pending.push_back({f->right.get(), false});
        pending.push_back({f->left.get(), true});
        continue;
      }
      // What is left here is an atom, a conjunction or an equivalence to be false. An atom gives a
      // clause of one negative literal; the other two are given a variable first, which is then
      // asserted false. The defining clauses are added before this one, as the argument is
      // evaluated before push_back runs.
      if (!value) {
        form_.clauses.push_back({-defining_literal(*f)});
        continue;
      }
      std::vector<int32_t> clause;
      // Tries the short form first. With P, Q, R as 1, 2, 3, the formula P -> Q | R becomes the
      // single clause {-1, 2, 3}. A failed try may leave literals in clause, but it has changed
      // nothing in form_, so dropping the vector is enough.
      if (flat_clause(*f, clause)) {
        form_.clauses.push_back(std::move(clause));
      } else {
        // With the same numbering, P | (Q & R) holds a conjunction and is no flat clause. Q & R is
        // defined as 4, the whole as 5, and the clause {5} asserts it.
        form_.clauses.push_back({defining_literal(*f)});
      }
    }
  }

  // Moves the form out, so the builder has nothing more to give afterwards.
  ClauseForm take() { return std::move(form_); }

 private:
  int32_t number(const std::string& name) const {
    auto it = numbers_.find(name);
    if (it == numbers_.end()) broken_invariant("an atom without a number");
    return it->second;
  }

  // The literal of an atom or of negations of one; 0 for any other formula.
  int32_t literal_of(const Formula& formula) const {
    const Formula* f = &formula;
    bool negated = false;
    while (f->kind == Formula::Kind::Not) {
      negated = !negated;
      f = f->left.get();
    }
    // Pairs of negations have cancelled out by now, so ~~P yields the same literal as P. A
    // negation over a compound formula ends here with 0.
    if (f->kind != Formula::Kind::Atom) return 0;
    int32_t v = number(f->name);
    return negated ? -v : v;
  }

  // A disjunction (`|`, and `->` with a literal antecedent) as one clause, literals from left
  // to right; false when a part is no literal.
  bool flat_clause(const Formula& formula, std::vector<int32_t>& out) const {
    // When this returns false, out may already hold some literals and must not be used. Repeated
    // literals are kept, so P | P gives the same literal twice.
    std::vector<const Formula*> pending{&formula};
    while (!pending.empty()) {
      const Formula* f = pending.back();
      pending.pop_back();
      if (f->kind == Formula::Kind::Or) {
        pending.push_back(f->right.get());
        pending.push_back(f->left.get());
      } else if (f->kind == Formula::Kind::Imp) {
        // a -> b equals ~a | b, and negating a literal is just a change of sign: ~P -> Q
        // contributes P and Q. A compound antecedent would not turn into plain literals of one
        // clause, so the formula is given up.
        int32_t antecedent = literal_of(*f->left);
        if (antecedent == 0) return false;
        out.push_back(-antecedent);
        pending.push_back(f->right.get());
      } else {
        int32_t lit = literal_of(*f);
        if (lit == 0) return false;
        out.push_back(lit);
      }
    }
    return true;
  }

  // A literal equivalent to the formula, defining a new variable per binary connective; the
  // left operand is numbered before the right. Walked in post-order without recursion.
  int32_t defining_literal(const Formula& root) {
    std::vector<std::pair<const Formula*, bool>> pending{{&root, false}};  // true: operands done
    // Literals of operands already finished, used as a stack: a connective takes its two operands
    // off and leaves its own literal.
    std::vector<int32_t> values;
    while (!pending.empty()) {
      const auto [f, operands_done] = pending.back();
      pending.pop_back();
      if (!operands_done) {
        // Atoms and negated atoms stand for themselves, so variables are spent on binary
        // connectives alone.
        if (int32_t lit = literal_of(*f)) {
          values.push_back(lit);
          continue;
        }
        pending.push_back({f, true});
        if (f->kind != Formula::Kind::Not) pending.push_back({f->right.get(), false});
        pending.push_back({f->left.get(), false});
        continue;
      }
      if (f->kind == Formula::Kind::Not) {
        // The operand is a compound that already has its variable; negating it only turns the
        // sign.
        values.back() = -values.back();
        continue;
      }
      // The right operand is on top because the left one was finished first. Swapping the two
      // would reverse every implication.
      const int32_t b = values.back();
      values.pop_back();
      const int32_t a = values.back();
      values.pop_back();
      values.push_back(define(f->kind, a, b));
    }
    return values.back();
  }

  // A new variable x with the clauses of x <-> (a <kind> b).
  int32_t define(Formula::Kind kind, int32_t a, int32_t b) {
    // Each call takes a fresh variable, so a subformula that occurs twice is defined twice. At
    // three or four clauses per connective the form grows in step with the formula, where
    // multiplying it out into clauses could grow exponentially.
    const int32_t x = int32_t(++form_.variable_count);
    auto& c = form_.clauses;
    switch (kind) {
      case Formula::Kind::And:
        // The first two clauses make a true x force both operands; the third makes two true
        // operands force x. Both directions are needed, since x may be asserted true or false.
        c.push_back({-x, a});
        c.push_back({-x, b});
        c.push_back({x, -a, -b});
        break;
      case Formula::Kind::Or:
        c.push_back({x, -a});
        c.push_back({x, -b});
        c.push_back({-x, a, b});
        break;
      case Formula::Kind::Imp:
        // x must be true when a is false or when b is true, which are the first two clauses; the
        // third forbids a true x while a holds and b does not.
        c.push_back({x, a});
        c.push_back({x, -b});
        c.push_back({-x, -a, b});
        break;
      case Formula::Kind::Iff:
        // The first two clauses make a true x force a and b to be equal; the last two make x true
        // when both are false or both are true.
        c.push_back({-x, -a, b});
        c.push_back({-x, a, -b});
        c.push_back({x, a, b});
        c.push_back({x, -a, -b});
        break;
      // An atom or a negation does not get here, because defining_literal deals with both before
      // it calls this.
      default: broken_invariant("a binary connective expected");
    }
    return x;
  }

  std::unordered_map<std::string_view, int32_t> numbers_;
  ClauseForm form_;
};

// ---------------------------------------------------------------------------------------------
// Entailment.

std::string counterexample_text(const std::vector<std::string>& atoms,
                                const std::vector<bool>& values) {
  // Produces text such as P=T, Q=F. values is indexed alongside atoms, so both must have the same
  // order and values must be at least as long.
  std::string text;
  for (size_t j = 0; j < atoms.size(); ++j) {
    if (j > 0) text += ", ";
    text += atoms[j];
    text += values[j] ? "=T" : "=F";
  }
  return text;
}

struct Checked {
  bool premises_satisfiable = false;
  // True until a refuting assignment turns up. Contradictory premises therefore leave it true, and
  // premises_satisfiable is what tells that case apart.
  bool entailed = true;
  std::optional<std::vector<bool>> counterexample;  // per atom, in atom order
};

// Every row of the truth table, 64 rows per block; row r gives atom j the value of bit j of r.
Checked truth_table(uint32_t atom_count, const std::vector<Program>& premises,
                    const Program& conclusion) {
  // Within a block, atom j changes its value every 2^j rows, so the first six atoms have the same
  // word in each block. Bit r of word j is bit j of r: the first word has its odd bits set, the
  // second has bits 2 and 3 of each group of four.
  static constexpr uint64_t kLowAtomPatterns[6] = {
      0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
      0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
  // The shift needs atom_count below 64. check_entailment calls this only for counts up to
  // kTruthTableAtomLimit.
  const uint64_t rows = uint64_t(1) << atom_count;
  const uint64_t blocks = atom_count <= 6 ? 1 : rows / 64;
  // With fewer than six atoms a word has more bits than there are rows: two atoms make 4 rows and
  // the mask 0b1111. From six on the whole word is used, and the case must be separate because
  // shifting by 64 is undefined.
  const uint64_t valid_rows = atom_count >= 6 ? ~uint64_t(0) : (uint64_t(1) << rows) - 1;

  size_t stack_needed = conclusion.stack_needed;
  for (const Program& p : premises) stack_needed = std::max(stack_needed, p.stack_needed);
  std::vector<uint64_t> stack(stack_needed + 1);
  std::vector<uint64_t> atom_words(atom_count);

  Checked out;
  for (uint64_t block = 0; block < blocks; ++block) {
    for (uint32_t j = 0; j < atom_count; ++j) {
      // From the seventh atom on, the value is constant throughout a block and comes from the
      // block number. Atom 7 in block 2 takes bit 1 of 2 and is true, which fits rows 128 to 191,
      // where bit 7 is set.
      atom_words[j] = j < 6 ? kLowAtomPatterns[j] : (((block >> (j - 6)) & 1) ? ~uint64_t(0) : 0);
    }
    // Starting from the valid rows drops the unused bits for good and also covers an empty list of
    // premises, where each row counts as satisfying them.
    uint64_t all_premises = valid_rows;
    for (const Program& p : premises) {
      all_premises &= evaluate(p, atom_words.data(), stack);
      if (all_premises == 0) break;
    }
    if (all_premises == 0) continue;
    out.premises_satisfiable = true;
    // Rows where the premises hold and the conclusion does not. For premises P -> Q and Q with
    // conclusion P, the premises leave 0b1100, the conclusion is 0b1010, and the result is 0b0100,
    // row 2: P=F, Q=T.
    const uint64_t refuting = all_premises & ~evaluate(conclusion, atom_words.data(), stack);
    if (refuting == 0) continue;
    out.entailed = false;
    if (!out.counterexample) {
      // The lowest set bit of the first refuting block is the lowest refuting row of the table, so
      // the same formulas yield the same counterexample each time.
      const uint64_t row = block * 64 + uint64_t(std::countr_zero(refuting));
      std::vector<bool> values(atom_count);
      for (uint32_t j = 0; j < atom_count; ++j) values[j] = (row >> j) & 1;
      out.counterexample = std::move(values);
    }
  }
  return out;
}

LogicError undecided(uint64_t budget) {
  LogicError e;
  e.kind = LogicError::Kind::Undecided;
  e.budget = budget;
  return e;
}

// Asks the solver two questions: can the premises hold together, and can they hold while the
// conclusion is false. The second alone would not do, because its Unsat answer looks the same for
// a valid inference and for contradictory premises. Each question gets the full budget, and
// running out in either ends without a verdict.
Result<Checked, LogicError> solve(const std::vector<std::string>& atoms,
                                  const std::vector<std::unique_ptr<Formula>>& premises,
                                  const Formula& conclusion, const std::vector<Program>& premise_programs,
                                  const Program& conclusion_program, uint64_t budget) {
  std::vector<const Formula*> asserted;
  asserted.reserve(premises.size());
  for (const auto& p : premises) asserted.push_back(p.get());

  Checked out;
  SatOutcome premises_only = sat_solve(build_clause_form(atoms, asserted, nullptr), budget);
  if (premises_only.kind == SatOutcome::Kind::Unknown) return err(undecided(budget));
  out.premises_satisfiable = premises_only.kind == SatOutcome::Kind::Sat;

  SatOutcome refutation = sat_solve(build_clause_form(atoms, asserted, &conclusion), budget);
  if (refutation.kind == SatOutcome::Kind::Unknown) return err(undecided(budget));
  // No assignment makes the premises true and the conclusion false. This is also the outcome for
  // contradictory premises, since the second question only adds clauses to the first.
  if (refutation.kind == SatOutcome::Kind::Unsat) {
    out.entailed = true;
    return out;
  }

  // Re-check the model against the formulas themselves before calling it a counterexample.
  std::vector<bool> values(atoms.size());
  std::vector<uint64_t> atom_words(atoms.size());
  for (size_t j = 0; j < atoms.size(); ++j) {
    // The model is indexed by variable number and atoms start at 1, so atom j is at j + 1. Entries
    // for helper variables lie after the atoms and are not needed.
    values[j] = refutation.model[j + 1];
    // A single assignment is spread over the whole word so that evaluate can be used unchanged;
    // only bit 0 of each result is read below.
    atom_words[j] = values[j] ? ~uint64_t(0) : 0;
  }
  size_t stack_needed = conclusion_program.stack_needed;
  for (const Program& p : premise_programs) stack_needed = std::max(stack_needed, p.stack_needed);
  std::vector<uint64_t> stack(stack_needed + 1);
  // To be a counterexample the model must make the conclusion false and each premise true. The
  // programs were compiled straight from the trees, so this check does not depend on the clause
  // form or on the solver.
  bool holds = (evaluate(conclusion_program, atom_words.data(), stack) & 1) == 0;
  for (const Program& p : premise_programs) {
    holds = holds && (evaluate(p, atom_words.data(), stack) & 1) != 0;
  }
  // An error is returned in place of a verdict that the formulas themselves do not confirm.
  if (!holds) return err(simple_error(LogicError::Kind::ModelCheckFailed));
  out.entailed = false;
  out.counterexample = std::move(values);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Formula::~Formula() {
  // Default destruction would recurse once per level of the tree, and the parser's depth limit
  // does not help, because it counts a long chain of one connective as a single level. Moving the
  // children into a list keeps the call stack flat.
  std::vector<std::unique_ptr<Formula>> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    std::unique_ptr<Formula> f = std::move(pending.back());
    pending.pop_back();
    // Once both children are moved out, the destructor that runs for f at the end of this pass
    // finds nothing to do and goes no deeper.
    if (f->left) pending.push_back(std::move(f->left));
    if (f->right) pending.push_back(std::move(f->right));
  }
}

std::string formula_token_debug(const FormulaToken& token) {
  switch (token.kind) {
    case FormulaToken::Kind::Atom: return "Atom(\"" + token.atom + "\")";
    case FormulaToken::Kind::Not: return "Not";
    case FormulaToken::Kind::And: return "And";
    case FormulaToken::Kind::Or: return "Or";
    case FormulaToken::Kind::Imp: return "Imp";
    case FormulaToken::Kind::Iff: return "Iff";
    case FormulaToken::Kind::LParen: return "LParen";
    case FormulaToken::Kind::RParen: return "RParen";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

// Reads the fields that belong to the error's kind, so whoever creates an error must fill those
// in. A stray minus in P - Q, for example, reads: unexpected token - at position 2.
std::string logic_error_fmt(const LogicError& e) {
  using K = LogicError::Kind;
  switch (e.kind) {
    case K::EmptyFormula: return "empty formula";
    case K::UnexpectedToken:
      return "unexpected token " + e.token + " at position " + std::to_string(e.position);
    case K::UnbalancedParentheses: return "unbalanced parentheses";
    case K::TrailingInput: return "trailing input after a complete formula: " + e.rest;
    case K::FormulaTooLong:
      return "formula too long (" + std::to_string(e.length) + " characters); the limit is " +
             std::to_string(e.limit);
    case K::FormulaTooDeep:
      return "formula nested too deeply; the limit is " + std::to_string(e.limit) + " levels";
    case K::TooManyAtoms:
      return "too many distinct atoms (" + std::to_string(e.atoms) + "); the cap is " +
             std::to_string(e.cap);
    case K::Undecided:
      return "undecided: the SAT solver's step budget (" + std::to_string(e.budget) +
             ") ran out before a verdict";
    case K::ModelCheckFailed:
      return "internal: the SAT solver's model failed the check against the formulas; no verdict";
  }
  return {};
}

Result<std::vector<FormulaToken>, LogicError> tokenize_formula(std::string_view text) {
  const size_t length = utf8::count_scalars(text);
  // The limit counts characters, and a text of exactly that many passes. It is tested before
  // anything is decoded or stored, so an oversized text costs no more than the count.
  if (length > kMaxFormulaLength) {
    LogicError e;
    e.kind = LogicError::Kind::FormulaTooLong;
    e.length = length;
    e.limit = kMaxFormulaLength;
    return err(std::move(e));
  }

  // Decode once; positions and look-ahead count characters, not bytes.
  struct Character {
    char32_t scalar;
    std::string_view bytes;
  };
  std::vector<Character> chars;
  chars.reserve(length);
  for (size_t at = 0; at < text.size();) {
    utf8::Decoded d = utf8::decode_at(text, at);
    // Bytes that do not decode are given the scalar U+FFFD, which no identifier range contains, so
    // they are rejected below. The advance depends on d.length alone and needs it to be at least 1
    // for such bytes too.
    chars.push_back({d.valid ? d.scalar : char32_t(0xFFFD), text.substr(at, d.length)});
    at += d.length;
  }
  // False past the last character, which lets the look-ahead for two- and three-character
  // operators run at the very end of the text.
  auto is = [&](size_t i, char32_t c) { return i < chars.size() && chars[i].scalar == c; };

  std::vector<FormulaToken> tokens;
  using TK = FormulaToken::Kind;
  for (size_t i = 0; i < chars.size();) {
    const char32_t c = chars[i].scalar;
    // Taken before i moves, so a token carries the position of its first character.
    const uint64_t position = i;
    auto add = [&](TK kind, size_t consumed) {
      tokens.push_back(FormulaToken{kind, {}, position});
      i += consumed;
    };
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': ++i; continue;
      case '!': case '~': add(TK::Not, 1); continue;
      case '(': add(TK::LParen, 1); continue;
      case ')': add(TK::RParen, 1); continue;
      // The doubled form is the same operator. Three in a row become two And tokens, which the
      // parser then rejects for the missing operand between them.
      case '&': add(TK::And, is(i + 1, '&') ? 2 : 1); continue;
      case '|': add(TK::Or, is(i + 1, '|') ? 2 : 1); continue;
      case '-':
        if (!is(i + 1, '>')) return err(unexpected_token("-", position));
        add(TK::Imp, 2);
        continue;
      case '<':
        // All three characters of <-> must be there; <- alone is reported at the <, not at the
        // place where it breaks off.
        if (!is(i + 1, '-') || !is(i + 2, '>')) return err(unexpected_token("<", position));
        add(TK::Iff, 3);
        continue;
      default: break;
    }
    // Digits, commas, quotes and undecodable bytes end up here. For the last of these the message
    // gets the replacement text in place of the raw bytes.
    if (!starts_identifier(c)) {
      return err(unexpected_token(std::string(c == 0xFFFD ? utf8::kReplacement : chars[i].bytes), position));
    }
    FormulaToken atom{TK::Atom, {}, position};
    // Runs as far as it can, so key_lost->x splits at the minus without needing a space. The name
    // is kept byte for byte with no folding of case, which makes Rain and rain two different
    // atoms.
    while (i < chars.size() && continues_identifier(chars[i].scalar)) {
      atom.atom.append(chars[i].bytes);
      ++i;
    }
    tokens.push_back(std::move(atom));
  }
  // An empty or blank text gives an empty list and no error; parse_formula decides what that
  // means.
  return tokens;
}

// The tokens stay in this function while the Parser, which only refers to them, does its work.
Result<std::unique_ptr<Formula>, LogicError> parse_formula(std::string_view text) {
  auto tokens = tokenize_formula(text);
  if (!tokens.ok()) return err(std::move(tokens).error());
  if (tokens->empty()) return err(simple_error(LogicError::Kind::EmptyFormula));
  return Parser(*tokens).parse();
}

// Checks the syntax and discards the tree. Limits on the number of atoms belong to a whole
// entailment and are not looked at here.
Result<void, LogicError> parse_single_formula(std::string_view text) {
  auto parsed = parse_formula(text);
  if (!parsed.ok()) return err(std::move(parsed).error());
  return {};
}

// The pointers in asserted_true must not be null, whereas a null asserted_false means that nothing
// is asserted false. Each atom in the formulas must be listed in atoms, or the builder aborts.
// Clauses follow the order of the formulas given.
ClauseForm build_clause_form(std::span<const std::string> atoms,
                             std::span<const Formula* const> asserted_true,
                             const Formula* asserted_false) {
  ClauseFormBuilder builder(atoms);
  for (const Formula* f : asserted_true) builder.assert_value(*f, true);
  if (asserted_false != nullptr) builder.assert_value(*asserted_false, false);
  return builder.take();
}

// Parses all formulas before any checking, premises first, and returns the first error without
// saying which formula it came from. The verdict is then filled in stages: the inputs and atoms,
// the method, and last the outcome.
Result<EntailmentVerdict, LogicError> check_entailment(std::span<const std::string> premises,
                                                       std::string_view conclusion,
                                                       const LogicSolverSettingsValues& solver) {
  std::vector<std::unique_ptr<Formula>> premise_formulas;
  premise_formulas.reserve(premises.size());
  for (const std::string& text : premises) {
    auto parsed = parse_formula(text);
    if (!parsed.ok()) return err(std::move(parsed).error());
    premise_formulas.push_back(std::move(parsed).value());
  }
  auto conclusion_parsed = parse_formula(conclusion);
  if (!conclusion_parsed.ok()) return err(std::move(conclusion_parsed).error());
  const std::unique_ptr<Formula> conclusion_formula = std::move(conclusion_parsed).value();

  // Removes duplicates and sorts, so an atom's number depends on the names in use and not on where
  // they first appear. Reordering the premises thus leaves the table's rows and its counterexample
  // unchanged.
  std::set<std::string> atom_set;
  auto collect = [&](const Formula& f) {
    if (f.kind == Formula::Kind::Atom) atom_set.insert(f.name);
  };
  for (const auto& p : premise_formulas) for_each_node(*p, collect);
  for_each_node(*conclusion_formula, collect);

  EntailmentVerdict verdict;
  verdict.premises.assign(premises.begin(), premises.end());
  verdict.conclusion = std::string(conclusion);
  verdict.atoms.assign(atom_set.begin(), atom_set.end());
  // With no premises the question is whether the conclusion holds under every assignment. The
  // statement is only text for the reader; it is not parsed again.
  if (premises.empty()) {
    verdict.statement = "(true) -> (" + verdict.conclusion + ")";
  } else {
    std::string joined;
    for (size_t i = 0; i < premises.size(); ++i) {
      if (i > 0) joined += " & ";
      // Each premise gets its own parentheses so that its operators cannot combine with the
      // joining &. Premises P -> Q and P with conclusion Q give ((P -> Q) & (P)) -> (Q).
      joined += "(" + premises[i] + ")";
    }
    verdict.statement = "(" + joined + ") -> (" + verdict.conclusion + ")";
  }

  // The keys point into verdict.atoms, so that vector must not change while formulas are being
  // compiled.
  std::unordered_map<std::string_view, uint32_t> numbers;
  numbers.reserve(verdict.atoms.size());
  for (size_t j = 0; j < verdict.atoms.size(); ++j) numbers.emplace(verdict.atoms[j], uint32_t(j));
  std::vector<Program> premise_programs;
  premise_programs.reserve(premise_formulas.size());
  // Compiled before the method is chosen, because the truth table runs these programs and solve
  // uses them to check a model.
  for (const auto& p : premise_formulas) premise_programs.push_back(compile(*p, numbers));
  const Program conclusion_program = compile(*conclusion_formula, numbers);

  const uint64_t atom_count = verdict.atoms.size();
  Checked checked;
  // The solver settings play no part up to this limit: a small problem is decided by the table
  // even when the solver is switched off.
  if (atom_count <= kTruthTableAtomLimit) {
    verdict.method = "truth_table";
    verdict.rows = uint64_t(1) << atom_count;
    checked = truth_table(uint32_t(atom_count), premise_programs, conclusion_program);
  } else {
    const LogicSolverSettingsValues& settings = solver;
    if (!settings.enabled || atom_count > settings.max_atoms) {
      LogicError e;
      e.kind = LogicError::Kind::TooManyAtoms;
      e.atoms = atom_count;
      // Reports the limit that really applied: the solver's own when it is enabled, otherwise that
      // of the truth table.
      e.cap = settings.enabled ? settings.max_atoms : kTruthTableAtomLimit;
      return err(std::move(e));
    }
    verdict.method = "sat_solver";
    // No rows are enumerated by this method, and logic_method_text does not read the number for
    // it.
    verdict.rows = 0;
    auto solved = solve(verdict.atoms, premise_formulas, *conclusion_formula, premise_programs,
                        conclusion_program, settings.budget);
    if (!solved.ok()) return err(std::move(solved).error());
    checked = std::move(solved).value();
  }

  verdict.premises_satisfiable = checked.premises_satisfiable;
  verdict.entailed = checked.entailed;
  // Has to be tested before entailed, which is also true when the premises contradict each other.
  // Such a verdict carries entailed as true but is not called valid.
  if (!checked.premises_satisfiable) {
    verdict.verdict = "vacuous_contradiction";
  } else if (checked.entailed) {
    verdict.verdict = "valid";
  } else {
    verdict.verdict = "not_entailed";
  }
  if (verdict.verdict == "not_entailed" && checked.counterexample) {
    verdict.counterexample = counterexample_text(verdict.atoms, *checked.counterexample);
  }
  return verdict;
}

// Describes by hand what tokenize_formula and Parser accept, so a change to the grammar has to be
// repeated here. The other spellings the tokenizer takes, such as ! and &&, are not mentioned.
const std::string_view kFormulaSyntaxHelp =
    "t2/t3 check PROPOSITIONAL logic, not prose. Encode each premise and the conclusion as a "
    "formula over atoms and operators:\n"
    "- atoms: identifiers like P, Q, rain, key_lost (letters/digits/underscore; must start with a "
    "letter or _). A whole sentence, a number, or punctuation like '.' or ',' is NOT an atom.\n"
    "- operators: ~ (not)  & (and)  | (or)  -> (implies)  <-> (iff)\n"
    "- map the sentence to atoms first, e.g. \"if the key is lost then the moat is unverifiable\" "
    "becomes  key_lost -> moat_unverifiable\n"
    "- example: premises [\"P -> Q\", \"P\"], conclusion \"Q\"  =>  valid (modus ponens)";

// which is the caller's label for the formula and is placed in the heading as given. The syntax
// help follows parse errors alone, where rewriting the formula is the remedy.
std::string logic_error_text(const LogicError& error, std::string_view which) {
  std::string text = error.is_parse_error() ? "parse error in formula (" : "logic error in formula (";
  text += which;
  text += "): ";
  text += logic_error_fmt(error);
  if (error.is_parse_error()) {
    text += "\n\n";
    text += kFormulaSyntaxHelp;
  }
  return text;
}

// Depends on the exact method string set by check_entailment. Any other value is described as a
// truth table with the stored number of rows, so two atoms give: exhaustive truth table (4 rows).
std::string logic_method_text(const EntailmentVerdict& verdict) {
  if (verdict.method == "sat_solver") {
    return "complete SAT solver (" + std::to_string(verdict.atoms.size()) + " atoms; past the " +
           std::to_string(kTruthTableAtomLimit) + "-atom truth table)";
  }
  return "exhaustive truth table (" + std::to_string(verdict.rows) + " rows)";
}

}  // namespace kibo::core
