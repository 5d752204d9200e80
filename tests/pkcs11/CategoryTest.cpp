// The error category and its table, the exception, and the check macros of module calls.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "MemberFrame.h"
#include "Support.h"
#include "common/Convert.h"
#include "common/pkcs11/Check.h"
#include "common/pkcs11/Exception.h"

namespace {

using p11test::Records;
using p11test::Windows1251;
using qz::Pkcs11::GetCategory;

// The category takes an int, so values from 0x80000000 up arrive negative: 0xFFFFFFFF becomes -1.
// The category must print them as the same eight hexadecimal digits, which the fallback test
// relies on.
std::string Message(uint32_t value) { return GetCategory().message(static_cast<int>(value)); }

// One expected text of the category. It is kept in UTF-8, as this source is, and converted when it
// is compared.
struct Row {
    uint32_t value;
    const char* text;  // UTF-8
};

// The texts the page reads, as the users' documentation gives them.
const Row kTable[] = {
    {0x00000000, "CKR_OK (0x00000000) - функция выполнена успешно."},
    {0x00000001,
     "CKR_CANCEL (0x00000001) - операция была отменена. При работе с Антифрод-терминалом данная "
     "ошибка подразумевает, что пользователь нажал Отмена."},
    {0x00000002,
     "CKR_HOST_MEMORY (0x00000002) - компьютер, на котором запущена библиотека, не имеет "
     "достаточно памяти для выполнения функции."},
    {0x00000003, "CKR_SLOT_ID_INVALID (0x00000003) - недопустимый идентификатор слота."},
    {0x00000005, "CKR_GENERAL_ERROR (0x00000005) - общий сбой при работе с библиотекой."},
    {0x00000006,
     "CKR_FUNCTION_FAILED (0x00000006) - выполнение функции было прервано или она не может быть "
     "выполнена."},
    {0x00000007, "CKR_ARGUMENTS_BAD (0x00000007) - недопустимые аргументы."},
    {0x00000008,
     "CKR_NO_EVENT (0x00000008) - возвращается, если C_WaitForSlotEvent вызван в режиме без "
     "блокировки и новых событий слота нет."},
    {0x00000009, "CKR_NEED_TO_CREATE_THREADS (0x00000009) - требуется создание потоков."},
    {0x0000000A, "CKR_CANT_LOCK (0x0000000A) - невозможно использовать разделение ресурсов."},
    {0x00000010,
     "CKR_ATTRIBUTE_READ_ONLY (0x00000010) - невозможно установить значение атрибута, т.к. он "
     "поддерживает только чтение."},
    {0x00000011,
     "CKR_ATTRIBUTE_SENSITIVE (0x00000011) - запрашиваемый атрибут недоступен для чтения."},
    {0x00000012, "CKR_ATTRIBUTE_TYPE_INVALID (0x00000012) - недопустимый тип атрибута."},
    {0x00000013, "CKR_ATTRIBUTE_VALUE_INVALID (0x00000013) - недопустимое значение атрибута."},
    {0x00000020, "CKR_DATA_INVALID (0x00000020) - недопустимое значение."},
    {0x00000021, "CKR_DATA_LEN_RANGE (0x00000021) - недопустимый размер значения."},
    {0x00000030, "CKR_DEVICE_ERROR (0x00000030) - возникла проблема с токеном и/или слотом."},
    {0x00000031,
     "CKR_DEVICE_MEMORY (0x00000031) - памяти токена недостаточно для данной операции."},
    {0x00000032, "CKR_DEVICE_REMOVED (0x00000032) - токен был изъят из слота."},
    {0x00000040, "CKR_ENCRYPTED_DATA_INVALID (0x00000040) - недопустимые зашифрованные данные."},
    {0x00000041,
     "CKR_ENCRYPTED_DATA_LEN_RANGE (0x00000041) - недопустимый размер зашифрованных данных."},
    {0x00000050, "CKR_FUNCTION_CANCELED (0x00000050) - выполнение функции прервано."},
    {0x00000051, "CKR_FUNCTION_NOT_PARALLEL (0x00000051)."},
    {0x00000054,
     "CKR_FUNCTION_NOT_SUPPORTED (0x00000054) - вызванная функция не поддерживается библиотекой "
     "Cryptoki."},
    {0x00000060, "CKR_KEY_HANDLE_INVALID (0x00000060) - недопустимый дескриптор ключа."},
    {0x00000062,
     "CKR_KEY_SIZE_RANGE (0x00000062) - размер ключа лежит за пределами, поддерживаемыми "
     "библиотекой Cryptoki."},
    {0x00000063,
     "CKR_KEY_TYPE_INCONSISTENT (0x00000063) - данный ключ невозможно использовать с указанным "
     "механизмом."},
    {0x00000064, "CKR_KEY_NOT_NEEDED (0x00000064) - ключ не требуется."},
    {0x00000065, "CKR_KEY_CHANGED (0x00000065) - клуч изменён."},
    {0x00000066, "CKR_KEY_NEEDED (0x00000066) - требуется ключ."},
    {0x00000067, "CKR_KEY_INDIGESTIBLE (0x00000067) - недопустимый ключ."},
    {0x00000068,
     "CKR_KEY_FUNCTION_NOT_PERMITTED (0x00000068) - атрибуты ключа не позволяют его использование "
     "данным образом."},
    {0x00000069,
     "CKR_KEY_NOT_WRAPPABLE (0x00000069) - библиотека Cryptoki не может экспортировать данный "
     "ключ."},
    {0x00000070, "CKR_MECHANISM_INVALID (0x00000070) - недопустимый механизм."},
    {0x00000071, "CKR_MECHANISM_PARAM_INVALID (0x00000071) - недопустимый параметр механизма."},
    {0x00000082, "CKR_OBJECT_HANDLE_INVALID (0x00000082) - недопустимый дескриптор объекта."},
    {0x00000090,
     "CKR_OPERATION_ACTIVE (0x00000090) - на устройстве уже есть активная операция, что не "
     "позволяет начать новую операцию."},
    {0x00000091,
     "CKR_OPERATION_NOT_INITIALIZED (0x00000091) - в указанном сеансе нет активной операции "
     "данного типа."},
    {0x000000A0, "CKR_PIN_INCORRECT (0x000000A0) - неверный PIN-код."},
    {0x000000A1, "CKR_PIN_INVALID (0x000000A1) - недопустимый PIN-код."},
    {0x000000A2, "CKR_PIN_LEN_RANGE (0x000000A2) - недопустимый размер PIN-кода."},
    {0x000000A3, "CKR_PIN_EXPIRED (0x000000A3) - срок действия PIN-кода истёк."},
    {0x000000A4,
     "CKR_PIN_LOCKED (0x000000A4) - указанный PIN-код заблокирован и не может быть использован."},
    {0x000000B0, "CKR_SESSION_CLOSED (0x000000B0) - сеанс был закрыт в момент выполнения функции."},
    {0x000000B1, "CKR_SESSION_COUNT (0x000000B1) - открыто слишком большое количество сеансов."},
    {0x000000B3, "CKR_SESSION_HANDLE_INVALID (0x000000B3) - недопустимый дескриптор сеанса."},
    {0x000000B4,
     "CKR_SESSION_PARALLEL_NOT_SUPPORTED (0x000000B4) - данный токен не поддерживает параллельные "
     "сеансы."},
    {0x000000B5,
     "CKR_SESSION_READ_ONLY (0x000000B5) - сеанс с данным токеном открыт только для чтения."},
    {0x000000B6,
     "CKR_SESSION_EXISTS (0x000000B6) - сеанс с данным токеном уже существует, следовательно токен "
     "не может быть инициализирован."},
    {0x000000B7,
     "CKR_SESSION_READ_ONLY_EXISTS (0x000000B7) - сеанс на чтение уже открыт и администратор не "
     "может быть залогинен."},
    {0x000000B8,
     "CKR_SESSION_READ_WRITE_SO_EXISTS (0x000000B8) - сеанс чтения/записи уже открыт, "
     "администратор не имеет возможности залогиниться."},
    {0x000000C0, "CKR_SIGNATURE_INVALID (0x000000C0) - недопустимая подпись."},
    {0x000000C1, "CKR_SIGNATURE_LEN_RANGE (0x000000C1) - недопустимый размер подписи."},
    {0x000000D0,
     "CKR_TEMPLATE_INCOMPLETE (0x000000D0) - шаблон, указанный для создания объекта, неполон."},
    {0x000000D1,
     "CKR_TEMPLATE_INCONSISTENT (0x000000D1) - шаблон, указанный для создания объекта, содержит "
     "конфликтующие атрибуты."},
    {0x000000E0, "CKR_TOKEN_NOT_PRESENT (0x000000E0) - в слоте отсутствует токен."},
    {0x000000E1, "CKR_TOKEN_NOT_RECOGNIZED (0x000000E1) - токен не поддерживается."},
    {0x000000E2, "CKR_TOKEN_WRITE_PROTECTED (0x000000E2) - данный токен защищен от записи."},
    {0x00000100, "CKR_USER_ALREADY_LOGGED_IN (0x00000100) - пользователь уже залогинен."},
    {0x00000101,
     "CKR_USER_NOT_LOGGED_IN (0x00000101) - действие не может быть выполнено, т.к. пользователь не "
     "залогинен."},
    {0x00000102,
     "CKR_USER_PIN_NOT_INITIALIZED (0x00000102) - PIN-код пользователя не инициализирован (см. "
     "C_InitPIN())."},
    {0x00000103, "CKR_USER_TYPE_INVALID (0x00000103) - недопустимый тип пользователя."},
    {0x00000104,
     "CKR_USER_ANOTHER_ALREADY_LOGGED_IN (0x00000104) - указанный пользователь не может быть "
     "залогинен в данном сеансе, так как другой пользователь уже залогинен в нем."},
    {0x00000150,
     "CKR_BUFFER_TOO_SMALL (0x00000150) - вывод функции слишком велик для предоставленного "
     "буфера."},
    {0x00000170,
     "CKR_INFORMATION_SENSITIVE (0x00000170) - запрашиваемый объект недоступен для чтения."},
    {0x00000190,
     "CKR_CRYPTOKI_NOT_INITIALIZED (0x00000190) - функция не может быть выполнена, т.к. библиотека "
     "Cryptoki еще не была инициализированна (см. C_Initialize())."},
    {0x00000191,
     "CKR_CRYPTOKI_ALREADY_INITIALIZED (0x00000191) - библиотека Cryptoki уже была "
     "инициализированна вызовом C_Initialize() и не была закрыта соответствующим вызовом "
     "C_Finalize()."},
    {0x00000200, "CKR_FUNCTION_REJECTED (0x00000200) - запрос на подпись отклонен пользователем."},
};

// name() gives a C string, so the contents are compared and not the pointers.
TEST(Category, NamesItselfPkcs11) { EXPECT_STREQ(GetCategory().name(), "Pkcs11"); }

// The loop asks for the values in kTable and no others. A value that gets its own text in the
// category therefore needs a row here too, or nothing checks that text.
TEST(Category, EveryRowIsItsTextInWindows1251) {
    for (const Row& row : kTable) {
        // The compared strings are Windows-1251 and hard to read in a failure report, so the UTF-8
        // text of the row is printed with them.
        EXPECT_EQ(Message(row.value), Windows1251(row.text)) << row.text;
    }
}

TEST(Category, OtherValuesGetTheFallbackText) {
    // Gaps between the rows, the first value past them, and vendor-defined values.
    for (const uint32_t value : {0x00000004u, 0x00000052u, 0x00000201u, 0x80000000u, 0xFFFFFFFFu}) {
        // The expected text takes its number from ToHexCode, so this compares the sentence around
        // the number and the value that reaches it, for 0x80000000 and above as well.
        EXPECT_EQ(Message(value),
                  Windows1251("Неизвестный код ошибки (" + qz::ToHexCode(value) + ")."));
    }
    // Spelled out in full once, because a change in the form of ToHexCode would alter both sides
    // of the comparison above and go unnoticed there.
    EXPECT_EQ(Message(4), Windows1251("Неизвестный код ошибки (0x00000004)."));
}

TEST(Category, TextsAreOneBytePerLetter) {
    const std::string text = Message(CKR_OK);
    // Cuts off the name, the number and the separator, whose three characters are the 3. What
    // remains is the Russian sentence.
    const std::string explanation = text.substr(text.find(" - ") + 3);
    // 23 letters, two spaces and a full stop. In UTF-8 the letters would take two bytes each and
    // the size would be 49.
    EXPECT_EQ(explanation.size(), 26u);  // "функция выполнена успешно."
    // Cyrillic letters in Windows-1251 are single bytes above 0x7F, and a run of them does not
    // form valid UTF-8 sequences. This is how the encodings can be told apart.
    EXPECT_FALSE(qz::IsUtf8(explanation));
}

TEST(Pkcs11Exception, FromAValueCarriesItsCodeAndText) {
    try {
        // Thrown as the library's own class and caught below as std::system_error, the base that
        // code without knowledge of PKCS #11 can handle.
        throw qz::Pkcs11::Exception(CKR_SESSION_CLOSED);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 0xB0);
        EXPECT_STREQ(e.code().category().name(), "Pkcs11");
        // An exception made from a value has the category's text alone, with no message or colon
        // in front, unlike one made from a message.
        EXPECT_EQ(e.what(),
                  Windows1251("CKR_SESSION_CLOSED (0x000000B0) - сеанс был закрыт в момент "
                              "выполнения функции."));
    }
}

TEST(Pkcs11Exception, FromAMessageIsTokenNotRecognized) {
    // This constructor is given no code and supplies CKR_TOKEN_NOT_RECOGNIZED itself. That makes
    // it the form for failures found by the caller's own logic and not reported by a module call.
    const qz::Pkcs11::Exception e("More than one token found.");
    EXPECT_EQ(e.code().value(), 0xE1);
    EXPECT_EQ(e.what(), "More than one token found.: " + Message(CKR_TOKEN_NOT_RECOGNIZED));
    // Caught as the library's own base and copied whole.
    const qz::Pkcs11::Exception copy(e);
    // Reading the copy through a reference to the base shows that both the code and the whole text
    // came across, and that a handler for qz::Exception sees the same as one for the derived
    // class.
    const qz::Exception& base = copy;
    EXPECT_EQ(base.code(), e.code());
    EXPECT_STREQ(base.what(), e.what());
}

TEST(Pkcs11Exception, ThePageReadsUtf8ThroughTheLadder) {
    std::string text;
    try {
        throw qz::Pkcs11::Exception(CKR_PIN_INCORRECT);
    } catch (...) {
        // Called inside the handler because it is given no exception: it has to find the one being
        // handled, and outside the handler there is none.
        text = member::LadderText("TesmarBrowserPluginAPI::Swix_PinVerify", false);
    }
    // The exception held Windows-1251 and the page's text is UTF-8, so the conversion happens on
    // this path. The kind is given as std::system_error although a derived class was thrown.
    EXPECT_EQ(text,
              "TesmarBrowserPluginAPI::Swix_PinVerify: std::system_error = [0x000000A0] "
              "\"CKR_PIN_INCORRECT (0x000000A0) - неверный PIN-код.\"\n");
    try {
        // The message is converted first because the category's Windows-1251 text is appended to
        // it. Left in UTF-8, it would make a string in two encodings that no single conversion
        // could turn into readable text.
        throw qz::Pkcs11::Exception(
            qz::Pkcs11::ToWindows1251(L"Не удается найти Антифрод-терминал."));
    } catch (...) {
        text = member::LadderText("TesmarBrowserPluginAPI::Swix_Message", false);
    }
    EXPECT_EQ(text,
              "TesmarBrowserPluginAPI::Swix_Message: std::system_error = [0x000000E1] \"Не "
              "удается найти Антифрод-терминал.: CKR_TOKEN_NOT_RECOGNIZED (0x000000E1) - токен не "
              "поддерживается.\"\n");
}

// Calls of a module function, as the macros see them.
CK_RV Returns(CK_RV rv) { return rv; }

TEST(CkCheck, LogsAFailureAndGoesOn) {
    qztest::LogCapture capture;
    // The macro's value is the value of the call, so a caller can log a failure and still decide
    // what to do about it.
    EXPECT_EQ(CK_CHECK(Returns(CKR_CRYPTOKI_NOT_INITIALIZED)), CKR_CRYPTOKI_NOT_INITIALIZED);
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, "error");
    // The constant shows up as (0x190UL) because the macro's argument is expanded before it is
    // turned into text. The record quotes the call after that expansion and not as it is written
    // in the source.
    const std::string tail = "CK_CHECK( Returns((0x190UL)) ) = " + Message(0x190) + "\n";
    // Compares from the macro's name to the end, line break included, and leaves out whatever the
    // record has before it. If the name were absent, substr would throw and the test would fail.
    EXPECT_EQ(records[0].message.substr(records[0].message.find("CK_CHECK(")), tail);
}

TEST(CkCheck, ThrowingFormThrowsTheValueAfterItsRecord) {
    qztest::LogCapture capture;
    // Successful checks are recorded as debug. Without this the capture would hold one record and
    // not the two that are expected below.
    qztest::ShowDebugRecords debug;
    EXPECT_EQ(CK_CHECK_THROW(Returns(CKR_OK)), CKR_OK);
    try {
        CK_CHECK_THROW(Returns(CKR_PIN_LOCKED));
        // Reached when the macro returns instead of throwing; without this line the test would
        // pass over a missing exception as far as the handler's check goes.
        ADD_FAILURE() << "no exception";
    } catch (const qz::Pkcs11::Exception& e) {
        EXPECT_EQ(e.code().value(), 0xA4);
    }
    // Two records: the success and then the failure. The second was written before the exception
    // left the macro, so the log has it whatever the handler does.
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].severity, "debug");
    // The record begins with the function that made the check. For a test that is TestBody of a
    // class named after the suite and the test, so renaming this test changes the expected text.
    // CKR_OK appears expanded, as (0UL).
    EXPECT_NE(records[0].message.find("CkCheck_ThrowingFormThrowsTheValueAfterItsRecord_Test::"
                                      "TestBody: CK_CHECK_THROW( Returns((0UL)) ) = " +
                                      Message(0) + "\n"),
              std::string::npos)
        << records[0].message;
    EXPECT_EQ(records[1].severity, "error");
    EXPECT_NE(records[1].message.find(" ) = " + Message(0xA4) + "\n"), std::string::npos);
}

// A function of the size-query pattern: answers queued per call, the length it reports, and
// what it writes.
struct SizedOutput {
    // Indexed by the number of the call, in step with lengths. Both need an entry for each call
    // that the macro may make, since the index is not checked.
    std::vector<CK_RV> answers;
    std::vector<CK_ULONG> lengths;
    // Has to be at least as long as the length queued for a call that passes a buffer, because
    // that many bytes are copied from it.
    std::string bytes;
    // Counts the calls made so far and so picks the next answer. Tests read it to see where the
    // macro stopped.
    int calls = 0;
    CK_RV operator()(CK_SESSION_HANDLE, CK_BYTE_PTR output, CK_ULONG_PTR length) {
        const size_t call = static_cast<size_t>(calls++);
        // A null output is the size query and gets the length alone. The incoming value of length
        // is not looked at, so the queued length must fit the buffer that the macro allocated
        // after the query.
        if (output) std::copy(bytes.begin(), bytes.begin() + lengths[call], output);
        *length = lengths[call];
        return answers[call];
    }
};

TEST(CallAlloc, QueriesTheSizeThenFillsAndCuts) {
    qztest::LogCapture capture;
    qztest::ShowDebugRecords debug;
    // The query promises 32 bytes and the second call reports 20. PKCS #11 lets a size query
    // overstate, so the result must be cut to the later number; otherwise 12 bytes that were not
    // written would be returned.
    SizedOutput digest{{CKR_OK, CKR_OK}, {32, 20}, std::string(32, 'x')};
    const auto result = CALL_ALLOC(digest, CK_SESSION_HANDLE(7));
    EXPECT_EQ(result, std::vector<BYTE>(20, 'x'));
    const auto records = Records(capture);
    // One record for the pair of calls. It gives the final size, and the query leaves no record of
    // its own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("CALL_ALLOC( digest ) = 0, result.size() = 20\n"),
              std::string::npos);
}

TEST(CallAlloc, ALengthOfZeroGivesNothing) {
    qztest::LogCapture capture;
    qztest::ShowDebugRecords debug;
    // Two answers are queued although the length is zero, so the test holds whether or not the
    // macro makes the second call; the count of calls is left unchecked.
    SizedOutput digest{{CKR_OK, CKR_OK}, {0, 0}, ""};
    EXPECT_TRUE(CALL_ALLOC(digest, CK_SESSION_HANDLE(7)).empty());
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find(" ) = 0, result.size() = 0\n"), std::string::npos);
}

TEST(CallAlloc, AFailingCallThrowsItsValue) {
    struct Case {
        SizedOutput function;
        CK_RV thrown;
        // How many calls are made before the exception. In the first row the query fails and no
        // buffer is filled; in the second the query promises 16 bytes and the token is removed
        // before they are delivered.
        int calls;
    } cases[] = {
        {{{CKR_ARGUMENTS_BAD}, {0}, ""}, CKR_ARGUMENTS_BAD, 1},
        {{{CKR_OK, CKR_DEVICE_REMOVED}, {16, 0}, std::string(16, 'y')}, CKR_DEVICE_REMOVED, 2},
    };
    // Not const, because calling the function raises its counter, which is compared afterwards.
    for (auto& c : cases) {
        qztest::LogCapture capture;
        try {
            CALL_ALLOC(c.function, CK_SESSION_HANDLE(7));
            ADD_FAILURE() << "no exception";
        } catch (const qz::Pkcs11::Exception& e) {
            EXPECT_EQ(static_cast<CK_RV>(e.code().value()), c.thrown);
        }
        EXPECT_EQ(c.function.calls, c.calls);
        const auto records = Records(capture);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, "error");
        // A failure is written as a code in brackets, [0x00000007] for the first row, where
        // success is a bare 0 followed by the size. The function is named by the macro's argument
        // as written, c.function.
        EXPECT_NE(records[0].message.find("CALL_ALLOC( c.function ) = [" +
                                          qz::ToHexCode(static_cast<uint32_t>(c.thrown)) + "]\n"),
                  std::string::npos)
            << records[0].message;
    }
}

}  // namespace
