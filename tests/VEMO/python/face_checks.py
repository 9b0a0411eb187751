"""What the face scripts share: the error a call is expected to end with."""


def fails(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the kind is checked by the caller
        return error
    raise AssertionError(f"{call.__name__} did not fail")
