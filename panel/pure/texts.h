// Every text the panel shows, exactly as the user sees it.
#pragma once

namespace zelpor::panel::texts {

// Titles both the main window and its message boxes. The texts are null-terminated arrays, so they
// can go straight to Windows calls that take a string pointer.
inline constexpr wchar_t CAPTION[] = L"Zelpor TG Proxy";
// Registration and window creation both use this name and must agree, or the window cannot be
// created.
inline constexpr wchar_t WINDOW_CLASS[] = L"ZelporWindowsApp";

// Static controls and buttons treat a single ampersand as a shortcut mark, so a literal one in
// their texts must be doubled.
inline constexpr wchar_t TOP_LINE[] = L"ZELPOR  /  LOCAL GATEWAY";
inline constexpr wchar_t TITLE[] = L"Telegram proxy control center";
inline constexpr wchar_t SUBTITLE[] = L"Нативный MTProto и SOCKS5 сервер — только на localhost.";
inline constexpr wchar_t LABEL_PROTOCOL[] = L"ПРОТОКОЛ";
inline constexpr wchar_t PROTOCOL_MTPROTO[] = L"MTProto · Telegram";
inline constexpr wchar_t PROTOCOL_SOCKS5[] = L"SOCKS5 · локальный relay";
inline constexpr wchar_t LABEL_PORT[] = L"ЛОКАЛЬНЫЙ ПОРТ";
inline constexpr wchar_t LABEL_SECRET[] = L"MTProto SECRET";
inline constexpr wchar_t LABEL_WORKER[] = L"CLOUDFLARE WORKER (НЕОБЯЗАТЕЛЬНО)";
inline constexpr wchar_t LABEL_LOGIN[] = L"SOCKS5 ЛОГИН";
inline constexpr wchar_t LABEL_PASSWORD[] = L"SOCKS5 ПАРОЛЬ";
inline constexpr wchar_t FAKETLS[] = L"FakeTLS framing (MTProto)";
inline constexpr wchar_t START[] = L"Запустить прокси";
inline constexpr wchar_t STOP[] = L"Остановить";
inline constexpr wchar_t COPY_LINK[] = L"Скопировать ссылку TG";

inline constexpr wchar_t HINT_MTPROTO[] =
    L"MTProto — подключение Telegram через tg://proxy. Secret создаётся автоматически.";
inline constexpr wchar_t HINT_SOCKS5[] =
    L"SOCKS5 — локальный прокси для Telegram и приложений. Укажите логин и пароль при необходимости.";

inline constexpr wchar_t STATUS_STOPPED[] = L"Остановлен";
inline constexpr wchar_t STATUS_CHECKING[] = L"Проверка локального MTProto/SOCKS5 сервера…";
// Ends in a colon directly after the address, so a port number can follow without a space.
inline constexpr wchar_t STATUS_ACTIVE_ON[] = L" активен на 127.0.0.1:";
inline constexpr wchar_t STATUS_START_FAILED[] = L"Не удалось запустить сервер — проверьте порт и журнал.";
inline constexpr wchar_t STATUS_LINK_COPIED[] = L"Ссылка Telegram скопирована в буфер обмена";

// Zero lies outside the range, and it is also what leading_number returns for text without digits.
inline constexpr wchar_t WARN_PORT[] = L"Укажите порт от 1 до 65535.";
// The dd or ee prefix is not part of the 32 characters, so a prefixed secret has at least 34.
inline constexpr wchar_t WARN_SECRET[] = L"MTProto Secret должен содержать 32 hex-символа после dd/ee.";
inline constexpr wchar_t WARN_WORKER[] = L"Worker укажите только как домен, без https:// и пути.";
// Both fields filled or both empty is acceptable; one alone is not.
inline constexpr wchar_t WARN_CREDENTIALS[] =
    L"Для SOCKS5 задайте и логин, и пароль — или очистите оба поля.";
inline constexpr wchar_t WARN_LINK_SECRET[] = L"Сначала задайте корректный MTProto Secret.";
inline constexpr wchar_t ERROR_ENGINE_MISSING[] = L"Не найден zelpor-proxy-host.exe рядом с приложением.";
inline constexpr wchar_t ERROR_ENGINE_NOT_STARTED[] = L"Не удалось запустить Tavrix-движок.";
inline constexpr wchar_t ERROR_ENGINE_EXITED[] =
    L"Tavrix-движок завершился сразу после запуска. Возможно, порт уже занят.";

}  // namespace zelpor::panel::texts
