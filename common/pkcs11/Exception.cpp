#include "common/pkcs11/Exception.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <stdexcept>

#include "common/Convert.h"

namespace qz::Pkcs11 {

namespace {

constexpr UINT kWindows1251 = 1251;

struct Row {
    uint32_t value;
    const char* name;
    const wchar_t* explanation;  // null: the row has none
};

// clang-format off
const Row kRows[] = {
    {0x00000000, "CKR_OK", L"функция выполнена успешно."},
    {0x00000001, "CKR_CANCEL", L"операция была отменена. При работе с Антифрод-терминалом данная ошибка подразумевает, что пользователь нажал Отмена."},
    {0x00000002, "CKR_HOST_MEMORY", L"компьютер, на котором запущена библиотека, не имеет достаточно памяти для выполнения функции."},
    {0x00000003, "CKR_SLOT_ID_INVALID", L"недопустимый идентификатор слота."},
    {0x00000005, "CKR_GENERAL_ERROR", L"общий сбой при работе с библиотекой."},
    {0x00000006, "CKR_FUNCTION_FAILED", L"выполнение функции было прервано или она не может быть выполнена."},
    {0x00000007, "CKR_ARGUMENTS_BAD", L"недопустимые аргументы."},
    {0x00000008, "CKR_NO_EVENT", L"возвращается, если C_WaitForSlotEvent вызван в режиме без блокировки и новых событий слота нет."},
    {0x00000009, "CKR_NEED_TO_CREATE_THREADS", L"требуется создание потоков."},
    {0x0000000A, "CKR_CANT_LOCK", L"невозможно использовать разделение ресурсов."},
    {0x00000010, "CKR_ATTRIBUTE_READ_ONLY", L"невозможно установить значение атрибута, т.к. он поддерживает только чтение."},
    {0x00000011, "CKR_ATTRIBUTE_SENSITIVE", L"запрашиваемый атрибут недоступен для чтения."},
    {0x00000012, "CKR_ATTRIBUTE_TYPE_INVALID", L"недопустимый тип атрибута."},
    {0x00000013, "CKR_ATTRIBUTE_VALUE_INVALID", L"недопустимое значение атрибута."},
    {0x00000020, "CKR_DATA_INVALID", L"недопустимое значение."},
    {0x00000021, "CKR_DATA_LEN_RANGE", L"недопустимый размер значения."},
    {0x00000030, "CKR_DEVICE_ERROR", L"возникла проблема с токеном и/или слотом."},
    {0x00000031, "CKR_DEVICE_MEMORY", L"памяти токена недостаточно для данной операции."},
    {0x00000032, "CKR_DEVICE_REMOVED", L"токен был изъят из слота."},
    {0x00000040, "CKR_ENCRYPTED_DATA_INVALID", L"недопустимые зашифрованные данные."},
    {0x00000041, "CKR_ENCRYPTED_DATA_LEN_RANGE", L"недопустимый размер зашифрованных данных."},
    {0x00000050, "CKR_FUNCTION_CANCELED", L"выполнение функции прервано."},
    {0x00000051, "CKR_FUNCTION_NOT_PARALLEL", nullptr},
    {0x00000054, "CKR_FUNCTION_NOT_SUPPORTED", L"вызванная функция не поддерживается библиотекой Cryptoki."},
    {0x00000060, "CKR_KEY_HANDLE_INVALID", L"недопустимый дескриптор ключа."},
    {0x00000062, "CKR_KEY_SIZE_RANGE", L"размер ключа лежит за пределами, поддерживаемыми библиотекой Cryptoki."},
    {0x00000063, "CKR_KEY_TYPE_INCONSISTENT", L"данный ключ невозможно использовать с указанным механизмом."},
    {0x00000064, "CKR_KEY_NOT_NEEDED", L"ключ не требуется."},
    {0x00000065, "CKR_KEY_CHANGED", L"клуч изменён."},
    {0x00000066, "CKR_KEY_NEEDED", L"требуется ключ."},
    {0x00000067, "CKR_KEY_INDIGESTIBLE", L"недопустимый ключ."},
    {0x00000068, "CKR_KEY_FUNCTION_NOT_PERMITTED", L"атрибуты ключа не позволяют его использование данным образом."},
    {0x00000069, "CKR_KEY_NOT_WRAPPABLE", L"библиотека Cryptoki не может экспортировать данный ключ."},
    {0x00000070, "CKR_MECHANISM_INVALID", L"недопустимый механизм."},
    {0x00000071, "CKR_MECHANISM_PARAM_INVALID", L"недопустимый параметр механизма."},
    {0x00000082, "CKR_OBJECT_HANDLE_INVALID", L"недопустимый дескриптор объекта."},
    {0x00000090, "CKR_OPERATION_ACTIVE", L"на устройстве уже есть активная операция, что не позволяет начать новую операцию."},
    {0x00000091, "CKR_OPERATION_NOT_INITIALIZED", L"в указанном сеансе нет активной операции данного типа."},
    {0x000000A0, "CKR_PIN_INCORRECT", L"неверный PIN-код."},
    {0x000000A1, "CKR_PIN_INVALID", L"недопустимый PIN-код."},
    {0x000000A2, "CKR_PIN_LEN_RANGE", L"недопустимый размер PIN-кода."},
    {0x000000A3, "CKR_PIN_EXPIRED", L"срок действия PIN-кода истёк."},
    {0x000000A4, "CKR_PIN_LOCKED", L"указанный PIN-код заблокирован и не может быть использован."},
    {0x000000B0, "CKR_SESSION_CLOSED", L"сеанс был закрыт в момент выполнения функции."},
    {0x000000B1, "CKR_SESSION_COUNT", L"открыто слишком большое количество сеансов."},
    {0x000000B3, "CKR_SESSION_HANDLE_INVALID", L"недопустимый дескриптор сеанса."},
    {0x000000B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED", L"данный токен не поддерживает параллельные сеансы."},
    {0x000000B5, "CKR_SESSION_READ_ONLY", L"сеанс с данным токеном открыт только для чтения."},
    {0x000000B6, "CKR_SESSION_EXISTS", L"сеанс с данным токеном уже существует, следовательно токен не может быть инициализирован."},
    {0x000000B7, "CKR_SESSION_READ_ONLY_EXISTS", L"сеанс на чтение уже открыт и администратор не может быть залогинен."},
    {0x000000B8, "CKR_SESSION_READ_WRITE_SO_EXISTS", L"сеанс чтения/записи уже открыт, администратор не имеет возможности залогиниться."},
    {0x000000C0, "CKR_SIGNATURE_INVALID", L"недопустимая подпись."},
    {0x000000C1, "CKR_SIGNATURE_LEN_RANGE", L"недопустимый размер подписи."},
    {0x000000D0, "CKR_TEMPLATE_INCOMPLETE", L"шаблон, указанный для создания объекта, неполон."},
    {0x000000D1, "CKR_TEMPLATE_INCONSISTENT", L"шаблон, указанный для создания объекта, содержит конфликтующие атрибуты."},
    {0x000000E0, "CKR_TOKEN_NOT_PRESENT", L"в слоте отсутствует токен."},
    {0x000000E1, "CKR_TOKEN_NOT_RECOGNIZED", L"токен не поддерживается."},
    {0x000000E2, "CKR_TOKEN_WRITE_PROTECTED", L"данный токен защищен от записи."},
    {0x00000100, "CKR_USER_ALREADY_LOGGED_IN", L"пользователь уже залогинен."},
    {0x00000101, "CKR_USER_NOT_LOGGED_IN", L"действие не может быть выполнено, т.к. пользователь не залогинен."},
    {0x00000102, "CKR_USER_PIN_NOT_INITIALIZED", L"PIN-код пользователя не инициализирован (см. C_InitPIN())."},
    {0x00000103, "CKR_USER_TYPE_INVALID", L"недопустимый тип пользователя."},
    {0x00000104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN", L"указанный пользователь не может быть залогинен в данном сеансе, так как другой пользователь уже залогинен в нем."},
    {0x00000150, "CKR_BUFFER_TOO_SMALL", L"вывод функции слишком велик для предоставленного буфера."},
    {0x00000170, "CKR_INFORMATION_SENSITIVE", L"запрашиваемый объект недоступен для чтения."},
    {0x00000190, "CKR_CRYPTOKI_NOT_INITIALIZED", L"функция не может быть выполнена, т.к. библиотека Cryptoki еще не была инициализированна (см. C_Initialize())."},
    {0x00000191, "CKR_CRYPTOKI_ALREADY_INITIALIZED", L"библиотека Cryptoki уже была инициализированна вызовом C_Initialize() и не была закрыта соответствующим вызовом C_Finalize()."},
    {0x00000200, "CKR_FUNCTION_REJECTED", L"запрос на подпись отклонен пользователем."},
};
// clang-format on

// The whole texts, converted once.
struct Table {
    std::map<uint32_t, std::string> rows;
    std::string fallbackHead = ToWindows1251(L"Неизвестный код ошибки (");

    Table() {
        for (const Row& row : kRows) {
            std::string text = std::string(row.name) + " (" + ToHexCode(row.value) + ")";
            if (row.explanation)
                text += " - " + ToWindows1251(row.explanation);
            else
                text += ".";
            rows.emplace(row.value, std::move(text));
        }
    }
};

const Table& GetTable() {
    static const Table table;
    return table;
}

}  // namespace

std::string ToWindows1251(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int length = static_cast<int>(text.size());
    const int needed =
        WideCharToMultiByte(kWindows1251, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) throw std::runtime_error("Windows-1251 conversion failed");
    std::string result(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(kWindows1251, 0, text.data(), length, result.data(), needed, nullptr,
                        nullptr);
    return result;
}

const char* Category::name() const noexcept { return "Pkcs11"; }

std::string Category::message(int code) const {
    const auto value = static_cast<uint32_t>(code);
    const Table& table = GetTable();
    const auto row = table.rows.find(value);
    if (row != table.rows.end()) return row->second;
    return table.fallbackHead + ToHexCode(value) + ").";
}

const Category& GetCategory() {
    static const Category category;
    return category;
}

Exception::Exception(CK_RV rv)
    : std::system_error(
          std::error_code(static_cast<int>(static_cast<uint32_t>(rv)), GetCategory())) {}

Exception::Exception(const std::string& message)
    : std::system_error(std::error_code(static_cast<int>(CKR_TOKEN_NOT_RECOGNIZED), GetCategory()),
                        message) {}

}  // namespace qz::Pkcs11
