#pragma once
// What the tray shows, as plain values: the window's title, pill, banner, cards and footer,
// and the notification-area icon's state and tooltip. StatusView builds them from the agent's
// status; it reads no clock and keeps no state, so it is the same on every build.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/DateTime.h"
#include "core/api/IpcMessages.h"

namespace Veridane::Ui {

enum class TextStyle : std::int32_t { Title = 0, Body = 1, Muted = 2, Small = 3 };
enum class Tone : std::int32_t { Ok = 0, Warn = 1, Danger = 2, Neutral = 3 };
enum class ButtonKind : std::int32_t { Primary = 0, Secondary = 1, Quiet = 2, Danger = 3 };

std::string_view NameOf(TextStyle style);
std::string_view NameOf(Tone tone);
std::string_view NameOf(ButtonKind kind);

// A list inside a view record. Copies share the list and compare equal; two lists built apart
// never do, whatever they hold. The window therefore compares screens by View::Signature.
template <class T>
class Array {
public:
    Array() : items_(std::make_shared<const std::vector<T>>()) {}
    Array(std::vector<T> items) : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
    Array(std::initializer_list<T> items) : items_(std::make_shared<const std::vector<T>>(items)) {}

    auto begin() const { return items_->begin(); }
    auto end() const { return items_->end(); }
    std::size_t size() const { return items_->size(); }
    bool empty() const { return items_->empty(); }
    const T& operator[](std::size_t i) const { return (*items_)[i]; }
    const std::vector<T>& Items() const { return *items_; }

    friend bool operator==(const Array& a, const Array& b) { return a.items_ == b.items_; }

private:
    std::shared_ptr<const std::vector<T>> items_;
};

// The rounded status label under the title.
struct Pill {
    std::string Text;
    Ui::Tone Tone = Tone::Neutral;
    friend bool operator==(const Pill&, const Pill&) = default;
};

// A message strip between the header and the cards.
struct Banner {
    std::string Text;
    Ui::Tone Tone = Tone::Neutral;
    friend bool operator==(const Banner&, const Banner&) = default;
};

// Id is the action the window runs when the button is clicked; Text its caption.
struct ButtonSpec {
    std::string Id;
    std::string Text;
    ButtonKind Kind = ButtonKind::Secondary;
    friend bool operator==(const ButtonSpec&, const ButtonSpec&) = default;
};

struct TextLine {
    std::string Text;
    TextStyle Style = TextStyle::Body;
    friend bool operator==(const TextLine&, const TextLine&) = default;
};

// A link code, drawn large in the monospaced font.
struct CodeLine {
    std::string Code;
    friend bool operator==(const CodeLine&, const CodeLine&) = default;
};

// A row of buttons, wrapped when too wide.
struct ButtonsLine {
    Array<ButtonSpec> Buttons;
    friend bool operator==(const ButtonsLine&, const ButtonsLine&) = default;
};

// The enrollment-code box with its "Use code" button.
struct CodeEntryLine {
    friend bool operator==(const CodeEntryLine&, const CodeEntryLine&) = default;
};

using Line = std::variant<TextLine, CodeLine, ButtonsLine, CodeEntryLine>;

// A white box of lines; an alert card is drawn with a red border and label.
struct Card {
    std::optional<std::string> Label;
    Array<Line> Lines;
    bool Alert = false;
    friend bool operator==(const Card&, const Card&) = default;
};

// One screen of the window, and what the notification-area icon shows with it.
struct View {
    std::string Title;
    std::string Subtitle;
    std::optional<Ui::Pill> Pill;
    bool MarkOn = false;
    std::optional<Ui::Banner> Banner;
    Array<Card> Cards;
    std::optional<ButtonSpec> FooterAction;
    std::string FooterText;
    // "on", "off", "attention" or "problem": the icon's picture.
    std::string TrayState = "on";
    std::string Tooltip = "Veridane";

    friend bool operator==(const View&, const View&) = default;

    // Changes exactly when something drawn changes; the tray state and tooltip are not drawn
    // in the window, so they are not part of it.
    std::string Signature() const;
    // One line's token in the signature.
    static std::string Describe(const Line& line);
};

// The records' printed forms, as the signature holds them: "Pill { Text = Waiting, Tone = Warn }".
std::string Print(const Pill& pill);
std::string Print(const Banner& banner);
std::string Print(const ButtonSpec& button);
std::string Print(const TextLine& line);
std::string Print(const CodeLine& line);
std::string Print(const CodeEntryLine& line);

// The local zone's offset from UTC, in minutes, at a UTC instant (Os::Clock has one).
using LocalOffsetAt = int (*)(std::int64_t utcTicks);

namespace StatusView {

// The screen for the last status received (none: the agent did not answer). banner is the
// outcome of the user's last action and wins over the status's notice; codeEntry is true while
// the enrollment-code box is open.
View Build(const std::optional<Api::AppStatus>& status, bool serviceInstalled, const std::optional<Banner>& banner,
           bool codeEntry, Base::DateTimeOffset now, LocalOffsetAt zone);

View ServiceDown(bool serviceInstalled, const std::optional<Banner>& banner);
View Unlinked(const Core::Text& host, const std::optional<Banner>& banner, bool codeEntry);
View Linking(const Api::LinkStatus& link, const std::optional<Banner>& banner);
View On(const Api::AppStatus& status, const Core::Text& host, const std::optional<Banner>& banner,
        Base::DateTimeOffset now);
View Off(const Api::AppStatus& status, const std::optional<Banner>& banner, Base::DateTimeOffset now,
         LocalOffsetAt zone);

// The service's host when the base URL is an absolute http or https address, else the text
// unchanged.
Core::Text Host(const Core::Text& baseUrl);
// The subtitle: the device name and whom it reports to.
std::string Who(const Api::AppStatus& status);
Card AccountCard(const Api::AppStatus& status);
Card UpdateCard(const Core::ReleaseInfo& release, const Core::Text& updateStatus);
// "just now", "5 min ago", "3 hr ago".
std::string Ago(Base::DateTimeOffset then, Base::DateTimeOffset now);
// "9:05 AM" on the same local day as now, else "Mar 4, 11:30 PM".
std::string When(Base::DateTimeOffset at, Base::DateTimeOffset now, LocalOffsetAt zone);

// A text from outside as the window may show it: control characters become blanks and the
// marks that reorder the text around them are dropped, so a name cannot reverse or hide the
// words next to it.
std::string Shown(std::string_view text);

}  // namespace StatusView

}  // namespace Veridane::Ui
