"""What the face scripts share: an error with its text expected of a call."""


def raises(error, text, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error as e:
        assert text in str(e), (text, str(e))
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")
