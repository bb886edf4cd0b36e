"""Small utilities shared by the package."""


def vesk_anyMultibyteUTF8Characters(text):
    """True when ``text`` holds a character that takes more than one byte in
    UTF-8 (the engine cannot work in such directories)."""
    if text is None:
        return False
    if isinstance(text, bytes):
        return any(b > 0x7F for b in text)
    return any(ord(c) > 0x7F for c in str(text))
