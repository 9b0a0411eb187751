"""Progress and message subjects, their observers and proxies."""
from _vemo.vemo_message import (  # noqa: F401
    ChoiceObserver, ChoiceSubject, ChoiceSubjectProxy, MessageObserver, MessageSubject,
    MessageSubjectProxy, ProgressObserver, ProgressSubject, ProgressSubjectProxy, Subject,
    SubjectsObserver)
