#include "ui/StatusView.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/AbsoluteUri.h"
#include "base/UnicodeText.h"
#include "base/Utf8.h"
#include "base/Version.h"

namespace Veridane::Ui {

namespace {

using Api::AppStatus;
using Base::DateTimeOffset;
using Core::Text;

const std::string Version = "Version " + std::string(Base::ProgramVersion);

std::string Or(const Text& text) { return text ? StatusView::Shown(*text) : std::string(); }

bool Is(const Text& text, std::string_view word) { return text && *text == word; }

Line Body(std::string text) { return TextLine{std::move(text), TextStyle::Body}; }
Line Muted(std::string text) { return TextLine{std::move(text), TextStyle::Muted}; }
Line Buttons(std::initializer_list<ButtonSpec> buttons) { return ButtonsLine{Array<ButtonSpec>(buttons)}; }

template <class T>
std::string PrintOptional(const std::optional<T>& value) {
    return value ? Print(*value) : std::string();
}

std::string_view Flag(bool value) { return value ? "True" : "False"; }

// Local ticks kept inside the calendar, so that a time at either end of it still formats.
Base::CivilTime LocalCivil(DateTimeOffset at, LocalOffsetAt zone) {
    std::int64_t offset = static_cast<std::int64_t>(zone(at.UtcTicks)) * DateTimeOffset::TicksPerMinute;
    std::int64_t local = at.UtcTicks + offset;
    if (local < 0) local = 0;
    if (local > DateTimeOffset::MaxTicks) local = DateTimeOffset::MaxTicks;
    return Base::ToCivil(local);
}

}  // namespace

std::string_view NameOf(TextStyle style) {
    switch (style) {
        case TextStyle::Title: return "Title";
        case TextStyle::Body: return "Body";
        case TextStyle::Muted: return "Muted";
        case TextStyle::Small: return "Small";
    }
    return "Small";
}

std::string_view NameOf(Tone tone) {
    switch (tone) {
        case Tone::Ok: return "Ok";
        case Tone::Warn: return "Warn";
        case Tone::Danger: return "Danger";
        case Tone::Neutral: return "Neutral";
    }
    return "Neutral";
}

std::string_view NameOf(ButtonKind kind) {
    switch (kind) {
        case ButtonKind::Primary: return "Primary";
        case ButtonKind::Secondary: return "Secondary";
        case ButtonKind::Quiet: return "Quiet";
        case ButtonKind::Danger: return "Danger";
    }
    return "Secondary";
}

std::string Print(const Pill& pill) {
    return "Pill { Text = " + pill.Text + ", Tone = " + std::string(NameOf(pill.Tone)) + " }";
}

std::string Print(const Banner& banner) {
    return "Banner { Text = " + banner.Text + ", Tone = " + std::string(NameOf(banner.Tone)) + " }";
}

std::string Print(const ButtonSpec& button) {
    return "ButtonSpec { Id = " + button.Id + ", Text = " + button.Text + ", Kind = " +
           std::string(NameOf(button.Kind)) + " }";
}

std::string Print(const TextLine& line) {
    return "TextLine { Text = " + line.Text + ", Style = " + std::string(NameOf(line.Style)) + " }";
}

std::string Print(const CodeLine& line) { return "CodeLine { Code = " + line.Code + " }"; }

std::string Print(const CodeEntryLine&) { return "CodeEntryLine { }"; }

namespace {

void AppendToken(std::string& out, const Line& line) {
    if (const auto* text = std::get_if<TextLine>(&line)) {
        out += 'T';
        out += NameOf(text->Style);
        out += text->Text;
    } else if (const auto* code = std::get_if<CodeLine>(&line)) {
        out += 'C';
        out += code->Code;
    } else if (const auto* buttons = std::get_if<ButtonsLine>(&line)) {
        out += 'B';
        bool first = true;
        for (const ButtonSpec& button : buttons->Buttons) {
            if (!first) out += '/';
            first = false;
            out += button.Id;
            out += button.Text;
            out += NameOf(button.Kind);
        }
    } else {
        out += 'E';
    }
}

}  // namespace

std::string View::Describe(const Line& line) {
    std::string token;
    AppendToken(token, line);
    return token;
}

std::string View::Signature() const {
    std::string out;
    out.reserve(512);
    for (const std::string* piece : {&Title, &Subtitle}) {
        out += *piece;
        out += '|';
    }
    out += PrintOptional(Pill);
    out += '|';
    out += Flag(MarkOn);
    out += '|';
    out += PrintOptional(Banner);
    out += '|';
    out += PrintOptional(FooterAction);
    out += '|';
    out += FooterText;
    out += '|';
    bool firstCard = true;
    for (const Card& card : Cards) {
        if (!firstCard) out += ';';
        firstCard = false;
        if (card.Label) out += *card.Label;
        out += ':';
        out += Flag(card.Alert);
        out += ':';
        bool firstLine = true;
        for (const Line& line : card.Lines) {
            if (!firstLine) out += ',';
            firstLine = false;
            AppendToken(out, line);
        }
    }
    return out;
}

namespace StatusView {

std::string Shown(std::string_view text) {
    std::string valid = Base::Utf8::Sanitize(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t pos = 0;
    while (pos < valid.size()) {
        std::optional<char32_t> c = Base::Utf8::Next(valid, pos);
        if (!c) break;
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
            out += ' ';
        } else if (Base::UnicodeText::IsBidiControl(*c)) {
            // They would reorder the name and what follows it.
        } else {
            Base::Utf8::Append(out, *c);
        }
    }
    return out;
}

// Any absolute URI's host, whatever its scheme; anything else is shown as it is, so that the
// user still sees what the agent was given.
Text Host(const Text& baseUrl) {
    if (!baseUrl) return baseUrl;
    if (std::optional<std::string> host = Base::AbsoluteUri::Host(*baseUrl)) return host;
    return baseUrl;
}

std::string Who(const AppStatus& status) {
    std::string who = status.DeviceName ? Shown(*status.DeviceName) : "This PC";
    if (status.OwnerName && !status.OwnerName->empty()) who += " · reports to " + Shown(*status.OwnerName);
    return who;
}

Card AccountCard(const AppStatus& status) {
    std::string exceptions =
        status.ExceptionCount < 1 ? "Exceptions" : "Exceptions (" + std::to_string(status.ExceptionCount) + ")";
    return Card{"Your account",
                {Buttons({{"dashboard", "Open dashboard", ButtonKind::Secondary},
                          {"trusted", "Trusted networks", ButtonKind::Quiet},
                          {"exceptions", exceptions, ButtonKind::Quiet}})},
                false};
}

Card UpdateCard(const Core::ReleaseInfo& release, const Text& updateStatus) {
    std::string version = Or(release.Version);
    if (Is(updateStatus, "installing"))
        return Card{"Update",
                    {Body("Installing version " + version + ". The app closes and comes back by itself in a moment.")},
                    false};
    if (Is(updateStatus, "automatic"))
        return Card{"Update",
                    {Body("Version " + version +
                          " is available and installs by itself in the background. Monitoring stays on while it does."),
                     Buttons({{"update", "Download update", ButtonKind::Quiet}})},
                    false};
    if (Is(updateStatus, "failed"))
        return Card{"Update",
                    {Body("Version " + version + " could not be installed automatically. Download it to update this PC."),
                     Buttons({{"update", "Download update", ButtonKind::Secondary}})},
                    false};
    return Card{"Update",
                {Body("Version " + version + " is available."),
                 Buttons({{"update", "Download update", ButtonKind::Secondary}})},
                false};
}

std::string Ago(DateTimeOffset then, DateTimeOffset now) {
    double minutes = std::floor(static_cast<double>(now.UtcTicks - then.UtcTicks) / 600'000'000.0);
    constexpr double top = std::numeric_limits<std::int32_t>::max();
    constexpr double bottom = std::numeric_limits<std::int32_t>::min();
    std::int32_t whole = minutes >= top ? std::numeric_limits<std::int32_t>::max()
                         : minutes <= bottom ? std::numeric_limits<std::int32_t>::min()
                                             : static_cast<std::int32_t>(minutes);
    if (whole <= 0) return "just now";
    if (whole == 1) return "1 min ago";
    if (whole < 60) return std::to_string(whole) + " min ago";
    if (whole < 120) return "1 hr ago";
    return std::to_string(whole / 60) + " hr ago";
}

std::string When(DateTimeOffset at, DateTimeOffset now, LocalOffsetAt zone) {
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Base::CivilTime local = LocalCivil(at, zone);
    Base::CivilTime today = LocalCivil(now, zone);
    int hour = local.Hour % 12 == 0 ? 12 : local.Hour % 12;
    char time[16];
    std::snprintf(time, sizeof time, "%d:%02d %s", hour, local.Minute, local.Hour < 12 ? "AM" : "PM");
    if (local.Year == today.Year && local.Month == today.Month && local.Day == today.Day) return time;
    return std::string(Months[local.Month - 1]) + " " + std::to_string(local.Day) + ", " + time;
}

View ServiceDown(bool serviceInstalled, const std::optional<Banner>& banner) {
    View view;
    view.Title = "Veridane";
    view.Subtitle =
        serviceInstalled ? "The background service is not running." : "The background service is not installed.";
    view.Pill = Pill{"Not running", Tone::Danger};
    view.MarkOn = false;
    view.Banner = banner;
    view.Cards = {Card{std::nullopt,
                       {Body(serviceInstalled ? "Monitoring is managed by the Veridane service, which starts with "
                                                "Windows. Restart this PC, or reinstall the app if this keeps happening."
                                              : "This copy of the app is not installed. Download the installer from "
                                                "your device page and run it."),
                        Buttons({{"refresh", "Try again", ButtonKind::Secondary}})},
                       false}};
    view.FooterText = Version;
    view.TrayState = "problem";
    view.Tooltip = "Veridane: service not running";
    return view;
}

View Unlinked(const Text& host, const std::optional<Banner>& banner, bool codeEntry) {
    View view;
    view.Title = "Set up this PC";
    view.Subtitle = "Connect it to your Veridane account.";
    view.MarkOn = true;
    view.Banner = banner;
    Card connect{"Connect",
                 {Body("Your browser opens so you can sign in and confirm this PC. It takes about a minute, and "
                       "nothing changes until you confirm."),
                  Buttons({{"connect", "Connect this PC", ButtonKind::Primary}})},
                 false};
    std::vector<Line> lines;
    if (codeEntry) {
        lines.push_back(Muted("Type the code shown on this device's page on the website."));
        lines.emplace_back(std::in_place_type<CodeEntryLine>);
    } else {
        lines.push_back(Muted("Already added this PC on the website? Its device page shows a one-time code."));
        lines.push_back(Buttons({{"show-code", "Use an enrollment code", ButtonKind::Quiet}}));
    }
    Card code{"Or use an enrollment code", Array<Line>(std::move(lines)), false};
    view.Cards = {connect, code};
    view.FooterText = Version + " · " + Or(host);
    view.TrayState = "off";
    view.Tooltip = "Veridane: not set up";
    return view;
}

View Linking(const Api::LinkStatus& link, const std::optional<Banner>& banner) {
    View view;
    view.Title = "Confirm in your browser";
    view.Subtitle = "Sign in if asked, then check the code matches.";
    view.Pill = Pill{"Waiting", Tone::Warn};
    view.MarkOn = true;
    view.Banner = banner;
    view.Cards = {Card{"The browser should show",
                       {CodeLine{Or(link.Code)},
                        Muted("Only confirm if the page shows exactly this code. This window updates by itself when "
                              "you do."),
                        Buttons({{"reopen", "Open the browser again", ButtonKind::Secondary},
                                 {"cancel-link", "Cancel", ButtonKind::Quiet}})},
                       false}};
    view.FooterText = Version;
    view.TrayState = "attention";
    view.Tooltip = "Veridane: waiting for you to confirm";
    return view;
}

View Off(const AppStatus& status, const std::optional<Banner>& banner, DateTimeOffset now, LocalOffsetAt zone) {
    View view;
    view.Title = "Monitoring is off";
    view.Subtitle = Who(status);
    view.Pill = Pill{status.OffSince ? "Off since " + When(*status.OffSince, now, zone) : "Off", Tone::Danger};
    view.MarkOn = false;
    view.Banner = banner;
    if (!view.Banner && status.ReportPending)
        view.Banner = Banner{"Your group will be told when this PC is back online.", Tone::Warn};
    view.Cards = {Card{std::nullopt,
                       {Body("Lookups from this PC are not recorded or filtered. Your group was told when you turned it "
                             "off and will be told when you turn it back on."),
                        Buttons({{"turn-on", "Turn monitoring back on", ButtonKind::Primary}})},
                       false},
                  AccountCard(status)};
    view.FooterAction = ButtonSpec{"disconnect", "Disconnect this PC…", ButtonKind::Quiet};
    view.FooterText = Version;
    view.TrayState = "off";
    view.Tooltip = "Veridane: monitoring is off";
    return view;
}

View On(const AppStatus& status, const Text& host, const std::optional<Banner>& banner, DateTimeOffset now) {
    View view;
    std::vector<Card> cards;
    const std::optional<Api::NetworkStatus>& network = status.Network;
    bool unverified = Is(status.Protection, "unverified");
    bool trusted = Is(status.Protection, "trusted") || (network && network->Trusted);

    if (!status.Subscription) {
        view.Title = "Monitoring is paused";
        view.Pill = Pill{"Subscription inactive", Tone::Warn};
        view.TrayState = "attention";
        cards.push_back(Card{"Subscription",
                             {Body("This PC still resolves websites normally, but nothing is recorded or filtered "
                                   "until the subscription is active."),
                              Buttons({{"billing", "Open billing", ButtonKind::Primary}})},
                             false});
    } else if (trusted) {
        view.Title = "Trusted network";
        view.Pill = Pill{"Not monitored here", Tone::Neutral};
        view.TrayState = "attention";
    } else if (unverified) {
        view.Title = "Not reaching Veridane";
        view.Pill = Pill{"Not protected", Tone::Danger};
        view.TrayState = "problem";
        Line buttons = Buttons({{"check", "Check again", ButtonKind::Secondary}});
        if (!network || !network->Pending)
            buttons = Buttons({{"trust", "Ask to trust this network", ButtonKind::Primary},
                               {"check", "Check again", ButtonKind::Secondary}});
        cards.push_back(Card{"This network",
                             {Body(status.ProtectionDetail ? Shown(*status.ProtectionDetail)
                                                           : "Lookups from this PC are not reaching Veridane."),
                              Muted("If this network blocks Veridane, ask your group to trust it, or turn monitoring "
                                    "off while you use it."),
                              buttons},
                             true});
    } else {
        view.Title = "Monitoring is on";
        if (Is(status.Protection, "verified") && status.VerifiedAt)
            view.Pill = Pill{"Verified " + Ago(*status.VerifiedAt, now), Tone::Ok};
        else
            view.Pill = Pill{"Checking…", Tone::Neutral};
        view.TrayState = "on";
    }

    if (!unverified && network) {
        bool none = Is(network->Kind, "none");
        std::vector<Line> lines{TextLine{none ? "Not connected" : Or(network->Label), TextStyle::Title}};
        if (network->Trusted) {
            lines.push_back(Muted("Approved as trusted. On this network the PC uses the network's own DNS, so lookups "
                                  "are not recorded here. Gap rules still apply."));
        } else if (network->Pending) {
            lines.push_back(Muted("Waiting for your group or anchor to approve trusting this network. This PC "
                                  "switches by itself once they do."));
            lines.push_back(Buttons({{"check", "Check now", ButtonKind::Quiet}}));
        } else if (!none) {
            lines.push_back(Muted("Monitored. On a network that blocks Veridane? Ask your group to trust it."));
            lines.push_back(Buttons({{"trust", "Ask to trust this network", ButtonKind::Secondary},
                                     {"check", "Check now", ButtonKind::Quiet}}));
        }
        cards.push_back(Card{"This network", Array<Line>(std::move(lines)), false});
    }
    if (status.Update) cards.push_back(UpdateCard(*status.Update, status.UpdateStatus));
    cards.push_back(AccountCard(status));
    view.Cards = Array<Card>(std::move(cards));

    view.Banner = banner;
    if (!view.Banner) {
        if (!status.ServerReachable)
            view.Banner = Banner{"Can't reach " + Or(host) + " right now. Settings will update when it is back.",
                                 Tone::Warn};
        else if (status.LastError)
            view.Banner = Banner{Shown(*status.LastError), Tone::Warn};
        else if (status.ReportPending)
            view.Banner = Banner{"Your group will be told about the change when this PC is back online.", Tone::Warn};
        else if (status.PlainDns)
            view.Banner = Banner{"Development install: this PC uses plain DNS to the local resolver.", Tone::Neutral};
    }
    view.Subtitle = Who(status);
    view.MarkOn = true;
    view.FooterAction = ButtonSpec{"turn-off", "Turn off monitoring…", ButtonKind::Danger};
    view.FooterText = Version;
    view.Tooltip = "Veridane: " + view.Title;
    return view;
}

View Build(const std::optional<AppStatus>& status, bool serviceInstalled, const std::optional<Banner>& banner,
           bool codeEntry, DateTimeOffset now, LocalOffsetAt zone) {
    // The banner's text is the agent's reply message: shown like any other text from outside.
    std::optional<Banner> shown = banner;
    if (shown) shown->Text = Shown(shown->Text);
    if (!status) return ServiceDown(serviceInstalled, shown);
    if (!shown && status->Notice) shown = Banner{Shown(*status->Notice), Tone::Warn};
    Text host = Host(status->BaseUrl);

    const Text& state = status->State;
    if (Is(state, "linking")) {
        if (status->Link) return Linking(*status->Link, shown);
        return Unlinked(host, shown, codeEntry);
    }
    if (Is(state, "unlinked")) return Unlinked(host, shown, codeEntry);
    if (Is(state, "off")) return Off(*status, shown, now, zone);
    return On(*status, host, shown, now);
}

}  // namespace StatusView

}  // namespace Veridane::Ui
