// The Win32 window of the desktop builder (under Wine): it shows itself with its captions, takes
// the Monaco shapefile and its attribute column, builds on its worker thread with "Create
// Network" disabled meanwhile, and the network it made loads. With QX_SCREENSHOT set it saves a
// picture of the window there as PNG. Without a display Wine cannot make windows: the test then
// skips, unless QX_REQUIRE_DISPLAY is set (scripts/test.sh runs it so under Xvfb).
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/platform/qxplatform_wintext.h"
#include "engine/qxmain2.h"
#include "layer_checks.h"
#include "loomer_win/qxloomerwin.h"
#include "qxtest.h"

using namespace qx;
using namespace qx::loomer;

namespace {

class RecordingWin : public TLoomerWin {
 public:
  std::vector<std::string> messages;
  std::vector<std::string> keyLines;
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool AskYesNo(const std::string&) override { return false; }
  void ShowKeyLines(const std::vector<std::string>& lines) override { keyLines = lines; }
};

std::string Text(HWND h) {
  wchar_t buffer[512] = {0};
  GetWindowTextW(h, buffer, 511);
  return platform::win::Narrow(buffer);
}

// Handles the window's messages until `done` or the time is up.
bool Pump(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
  return true;
}

// The window's pixels as an 8-bit RGB PNG.
bool SavePng(HWND hwnd, const std::string& path) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  std::string raw;
  const auto* px = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < h; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = px + (static_cast<size_t>(y) * w + x) * 4;
      raw.push_back(static_cast<char>(p[2]));
      raw.push_back(static_cast<char>(p[1]));
      raw.push_back(static_cast<char>(p[0]));
    }
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);

  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return false;
  packed.resize(size);
  auto big = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return big(static_cast<uint32_t>(data.size())) + body + big(crc);
  };
  const std::string header = big(static_cast<uint32_t>(w)) + big(static_cast<uint32_t>(h)) + std::string{8, 2, 0, 0, 0};
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
  std::ofstream out(qxtest::PathOf(path), std::ios::binary);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

TEST(LoomerWin, ShowsItsWindowAndBuildsMonaco) {
  qxtest::TempDir tmp;
  layers::CopyLayer(qxtest::SourcePath("data/monaco/"), "roads_split", tmp.Dir());
  RecordingWin w;
  std::string error;
  if (!w.Create(GetModuleHandleW(nullptr), SW_SHOWNORMAL, error)) {
    if (std::getenv("QX_REQUIRE_DISPLAY")) FAIL() << "the window could not be created: " << error;
    GTEST_SKIP() << "no display to create windows on: " << error;
  }
  bool finished = false;
  w.OnBuildFinished = [&] { finished = true; };
  EXPECT_TRUE(IsWindowVisible(w.Handle()));
  EXPECT_EQ(Text(w.Handle()), "Setting up network for QX Corvane");
  EXPECT_EQ(Text(w.Control(kIdCreate)), "Create Network");
  EXPECT_EQ(Text(w.Control(kIdEncryption)), "Encryption Settings (Off)");
  EXPECT_EQ(Text(w.Control(kIdLabel1)), "Geography file:");
  EXPECT_EQ(Text(w.Control(kIdUnitBase + LatLong)), "Latitude / longitude");
  EXPECT_FALSE(IsWindowEnabled(w.Control(kIdComboBase + FromNodeCombo)));

  w.ChooseSource(tmp.File("roads_split.shp"));
  EXPECT_TRUE(w.messages.empty());
  EXPECT_EQ(SendMessageW(w.Control(kIdUnitBase + LatLong), BM_GETCHECK, 0, 0), BST_CHECKED);
  HWND attribute = w.Control(kIdComboBase + AttributeCombo);
  ASSERT_EQ(SendMessageW(attribute, CB_GETCOUNT, 0, 0), 24);

  // The check boxes follow their rules when clicked.
  SendMessageW(w.Control(kIdNetwork), BM_CLICK, 0, 0);
  EXPECT_FALSE(IsWindowEnabled(w.Control(kIdNode)));
  SendMessageW(w.Control(kIdNetwork), BM_CLICK, 0, 0);
  EXPECT_TRUE(IsWindowEnabled(w.Control(kIdNode)));
  SendMessageW(w.Control(kIdLocate3D), BM_CLICK, 0, 0);
  EXPECT_TRUE(IsWindowEnabled(w.Control(kIdComboBase + FromNodeCombo)));
  SendMessageW(w.Control(kIdLocate3D), BM_CLICK, 0, 0);
  EXPECT_FALSE(w.Form().Locate3DChecked);

  // The attribute column, picked as the list box reports it.
  SendMessageW(attribute, CB_SETCURSEL, 16, 0);
  SendMessageW(w.Handle(), WM_COMMAND, MAKEWPARAM(kIdComboBase + AttributeCombo, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(attribute));
  ASSERT_EQ(w.Form().Combos[AttributeCombo].ItemIndex, 16);

  SendMessageW(w.Control(kIdCreate), BM_CLICK, 0, 0);
  EXPECT_TRUE(w.Building());
  EXPECT_FALSE(IsWindowEnabled(w.Control(kIdCreate)));
  EXPECT_TRUE(IsWindowVisible(w.Control(kIdProgress)));
  ASSERT_TRUE(Pump([&] { return finished; }, 120000)) << "the build did not end";
  EXPECT_TRUE(IsWindowEnabled(w.Control(kIdCreate)));
  EXPECT_FALSE(IsWindowVisible(w.Control(kIdProgress)));
  EXPECT_TRUE(w.messages.empty()) << w.messages.front();
  EXPECT_TRUE(w.keyLines.empty());

  if (const char* shot = std::getenv("QX_SCREENSHOT")) {
    Pump([] { return false; }, 300);
    EXPECT_TRUE(SavePng(w.Handle(), shot)) << shot;
  }

  TQXnetBase net;
  net.SetDirectory(tmp.Dir());
  net.SetCoord(LatLong);
  ASSERT_EQ(net.NWload(), 0);
  EXPECT_EQ(net.LinkMax(), 2831);
  EXPECT_EQ(net.AttributeLoad(true), 0);
}

// What the timer below found in the encryption settings form.
struct KeyFormVisit {
  const char* keys = "";
  bool seen = false;
  std::string typed;
} g_visit;

// Works the modal encryption settings form from inside its own message loop.
void CALLBACK TypeIntoKeyForm(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  HWND form = FindWindowW(L"LoomerDialog", L"Encryption Settings");
  g_visit.seen = form != nullptr;
  if (!form) return;
  HWND edit = GetDlgItem(form, 1);
  SetWindowTextW(edit, L"");
  for (const char* k = g_visit.keys; *k; ++k) SendMessageW(edit, WM_CHAR, static_cast<WPARAM>(*k), 0);
  g_visit.typed = Text(edit);
  SendMessageW(GetDlgItem(form, IDOK), BM_CLICK, 0, 0);
}

// Letters and a minus sign typed into the key field do nothing; the main form's button says
// whether a key is set.
TEST(LoomerWin, KeyFieldTakesDigitsOnly) {
  RecordingWin w;
  std::string error;
  if (!w.Create(GetModuleHandleW(nullptr), SW_SHOWNORMAL, error)) {
    if (std::getenv("QX_REQUIRE_DISPLAY")) FAIL() << "the window could not be created: " << error;
    GTEST_SKIP() << "no display to create windows on: " << error;
  }
  g_visit = KeyFormVisit{"1a2-3 b"};
  SetTimer(nullptr, 0, 50, &TypeIntoKeyForm);
  SendMessageW(w.Control(kIdEncryption), BM_CLICK, 0, 0);
  EXPECT_TRUE(g_visit.seen);
  EXPECT_EQ(g_visit.typed, "123");
  EXPECT_EQ(w.Form().KeyForm.KeyText, "123");
  EXPECT_EQ(Text(w.Control(kIdEncryption)), "Encryption Settings (On)");
  EXPECT_TRUE(IsWindowEnabled(w.Handle())) << "the main window is live again";

  g_visit = KeyFormVisit{"0"};
  SetTimer(nullptr, 0, 50, &TypeIntoKeyForm);
  SendMessageW(w.Control(kIdEncryption), BM_CLICK, 0, 0);
  EXPECT_EQ(Text(w.Control(kIdEncryption)), "Encryption Settings (Off)");
}

}  // namespace
