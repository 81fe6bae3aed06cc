/*
 * Implements the exception class, which keeps its message as UTF-16 plus a UTF-8 copy for what();
 * every change goes through SetMessage so both stay in step, and ReRaise and CurrentExceptionText
 * rethrow the exception in flight so their catch clauses can sort it by type.
 */
#include "qen_exception.h"

#include <cstring>
#include <new>

#include "qen_utf8.h"

Exception::Exception(std::u16string message)
    : f_Message(std::move(message)), f_What(Utf16ToUtf8(f_Message))
{
}

Exception::Exception(std::string_view utf8Message)
    : f_Message(Utf8ToUtf16(utf8Message)), f_What(utf8Message)
{
}

void Exception::SetMessage(std::u16string message)
{
  f_Message = std::move(message);
  f_What = Utf16ToUtf8(f_Message);
}

void Exception::Prepend(std::u16string_view prefix)
{
  std::u16string m;
  m.reserve(prefix.size() + f_Message.size());
  m.append(prefix);
  m.append(f_Message);
  SetMessage(std::move(m));
}

void ReRaise(std::u16string_view prefix)
{
  try {
    // With no exception being handled, this bare throw calls std::terminate.
    throw;
  } catch (Exception &e) {
    e.Prepend(prefix);
    // A bare throw re-raises the same object, so its derived class survives with the prefixed
    // message.
    throw;
  } catch (const std::bad_alloc &) {
    // This clause must come before std::exception, from which bad_alloc derives, or it would never
    // match.
    throw EOutOfMemory(std::u16string(prefix) + u"Out of memory");
  } catch (const std::exception &e) {
    throw Exception(std::u16string(prefix) + Utf8ToUtf16(e.what()));
  }
}

std::u16string CurrentExceptionText()
{
  try {
    throw;
  } catch (const Exception &e) {
    return Utf8ToUtf16(e.ClassName()) + u": " + e.Message();
  } catch (const std::bad_alloc &) {
    return u"EOutOfMemory: Out of memory";
  } catch (const std::exception &e) {
    return u"Exception: " + Utf8ToUtf16(e.what());
  } catch (...) {
    return u"Exception: unknown exception";
  }
}

std::string SysErrorMessageA(int err)
{
  char buf[256];
  buf[0] = 0;
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char *s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string(buf);
}

std::u16string SysErrorMessageU(int err)
{
  return Utf8ToUtf16(SysErrorMessageA(err));
}
