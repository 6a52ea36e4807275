/*
 * Supplies two lookups that turn keyboard input into X11 terms. One is a fixed table from virtual
 * key codes, which name physical positions, to a keycode and a US-layout keysym. The other
 * computes a keysym straight from a Unicode character and needs no table. Neither keeps state that
 * changes after its first use.
 */
#include "runner/desktop/key_positions.h"

#include <X11/keysym.h>

namespace zembra {

// The table is built on the first call and lives until the program ends, so the reference and its
// iterators stay valid. Codes with no position here, such as 52 or 57, are simply absent, so look
// up with find() and handle the miss.
const std::map<std::uint16_t, KeyPosition>& keyPositions()
{
    // Each entry reads {virtual key, {X keycode, keysym}}: virtual key 0 is keycode 38 with XK_a.
    // The numbers follow no common order (22 gives 15 while 23 gives 14), so no entry can be
    // worked out from its neighbour.
    static const std::map<std::uint16_t, KeyPosition> table = {
        {0, {38, XK_a}},         {1, {39, XK_s}},          {2, {40, XK_d}},         {3, {41, XK_f}},
        {4, {43, XK_h}},         {5, {42, XK_g}},          {6, {52, XK_z}},         {7, {53, XK_x}},
        {8, {54, XK_c}},         {9, {55, XK_v}},          {10, {94, XK_less}},     {11, {56, XK_b}},
        {12, {24, XK_q}},        {13, {25, XK_w}},         {14, {26, XK_e}},        {15, {27, XK_r}},
        {16, {29, XK_y}},        {17, {28, XK_t}},         {18, {10, XK_1}},        {19, {11, XK_2}},
        {20, {12, XK_3}},        {21, {13, XK_4}},         {22, {15, XK_6}},        {23, {14, XK_5}},
        {24, {21, XK_equal}},    {25, {18, XK_9}},         {26, {16, XK_7}},        {27, {20, XK_minus}},
        {28, {17, XK_8}},        {29, {19, XK_0}},         {30, {35, XK_bracketright}},
        {31, {32, XK_o}},        {32, {30, XK_u}},         {33, {34, XK_bracketleft}},
        {34, {31, XK_i}},        {35, {33, XK_p}},         {36, {36, XK_Return}},   {37, {46, XK_l}},
        {38, {44, XK_j}},        {39, {48, XK_apostrophe}}, {40, {45, XK_k}},       {41, {47, XK_semicolon}},
        {42, {51, XK_backslash}}, {43, {59, XK_comma}},    {44, {61, XK_slash}},    {45, {57, XK_n}},
        {46, {58, XK_m}},        {47, {60, XK_period}},    {48, {23, XK_Tab}},      {49, {65, XK_space}},
        {50, {49, XK_grave}},    {51, {22, XK_BackSpace}}, {53, {9, XK_Escape}},    {54, {134, XK_Super_R}},
        {55, {133, XK_Super_L}}, {56, {50, XK_Shift_L}},   {58, {64, XK_Alt_L}},    {59, {37, XK_Control_L}},
        {60, {62, XK_Shift_R}},  {61, {108, XK_Alt_R}},    {62, {105, XK_Control_R}},
        {65, {91, XK_KP_Decimal}}, {67, {63, XK_KP_Multiply}}, {69, {86, XK_KP_Add}}, {71, {77, XK_Num_Lock}},
        {75, {106, XK_KP_Divide}}, {76, {104, XK_KP_Enter}}, {78, {82, XK_KP_Subtract}},
        {81, {125, XK_KP_Equal}}, {82, {90, XK_KP_0}},     {83, {87, XK_KP_1}},     {84, {88, XK_KP_2}},
        {85, {89, XK_KP_3}},     {86, {83, XK_KP_4}},      {87, {84, XK_KP_5}},     {88, {85, XK_KP_6}},
        {89, {79, XK_KP_7}},     {91, {80, XK_KP_8}},      {92, {81, XK_KP_9}},
        {96, {71, XK_F5}},       {97, {72, XK_F6}},        {98, {73, XK_F7}},       {99, {69, XK_F3}},
        {100, {74, XK_F8}},      {101, {75, XK_F9}},       {103, {95, XK_F11}},     {109, {76, XK_F10}},
        {111, {96, XK_F12}},     {115, {110, XK_Home}},    {116, {112, XK_Prior}},  {117, {119, XK_Delete}},
        {118, {70, XK_F4}},      {119, {115, XK_End}},     {120, {68, XK_F2}},      {121, {117, XK_Next}},
        {122, {67, XK_F1}},      {123, {113, XK_Left}},    {124, {114, XK_Right}},  {125, {116, XK_Down}},
        {126, {111, XK_Up}},
    };
    return table;
}

unsigned long keysymFor(char32_t codePoint)
{
    // Line ends and tabs are control characters too, so they must be picked out before the range
    // check below turns them into 0.
    switch (codePoint) {
    case U'\n':
    case U'\r':
        return XK_Return;
    case U'\t':
        return XK_Tab;
    default:
        break;
    }
    // Drops what is left of the controls: below 0x20, and 0x7F to 0x9F.
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) {
        return 0;
    }
    // Latin-1 keysyms equal their code points, so U+00E9 gives 0xE9.
    if (codePoint <= 0xFF) {
        return codePoint;
    }
    // Other characters take the X11 Unicode form: U+20AC gives 0x010020AC.
    return 0x01000000 | codePoint;
}

}  // namespace zembra
