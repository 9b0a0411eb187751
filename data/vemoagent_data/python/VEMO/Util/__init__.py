"""General utilities of the management library."""
import base64 as _base64
import collections as _collections
import itertools as _itertools
import re as _re

from _vemo import vemo_util as _native
from _vemo.vemo_lib import formatFileSize  # noqa: F401
from _vemo.vemo_util import (BLOWFISH_IV, RANDOM_DEVICE, UNIT_REGEX, BlowfishError,  # noqa: F401
                             CryptoError, blowfishDecrypt, compareVersions, generateVemoHostKey,
                             getfqdn, ipAddressInNetwork, md5sum, removeUnit,
                             replaceSpecialHTMLCharacters)
from vemocommon import objects as _objects
from vemocommon.objects import serialize  # noqa: F401

Version = _collections.namedtuple("Version", ["product", "package"])
Version.__doc__ = "A product version and a package version."


class Singleton(type):
    """Metaclass: one instance per class, the first construction's, handed out ever after."""
    _instances = {}

    def __call__(cls, *args, **kwargs):
        if cls not in cls._instances:
            cls._instances[cls] = super().__call__(*args, **kwargs)
        return cls._instances[cls]


class PickleString(str):
    """Text whose pickled state is the Base64 form of its UTF-8 bytes."""

    def __getstate__(self):
        return _base64.standard_b64encode(self.encode("utf-8"))

    def __reduce__(self):
        return (_restore_pickle_string, (self.__getstate__(),))


def _restore_pickle_string(state):
    return PickleString(_base64.standard_b64decode(state).decode("utf-8"))


def randomString(length, characters=None):
    """A random text of that length (from the characters given)."""
    return _native.randomString(length, characters)


def timestamp(secs=0, dateOnly=False):
    """Now (or the epoch seconds given) as 'YYYY-mm-dd HH:MM:SS' (or the date only)."""
    return _native.timestamp(secs, dateOnly)


def fromJson(obj, objectType=None, preventObjectCreation=False):
    """Values and data objects from JSON text (of the class given, or as each 'type' names)."""
    return _objects.from_json(obj, objectType, preventObjectCreation)


def toJson(obj):
    """The JSON text of a value holding data objects."""
    return _objects.to_json(obj, True)


def deserialize(obj, preventObjectCreation=False):
    """Dictionary forms with a 'type' in the value as data objects."""
    return _objects.deserialize(obj, False, preventObjectCreation)


def _plain(obj):
    return _objects.serialize(obj, True)


def objectToBeautifiedText(obj):
    """A value as indented JSON text."""
    return _native.objectToBeautifiedText(_plain(obj))


def objectToBash(obj, bashVars=None, level=0):
    """Shell array definitions; each variable comes after those it refers to, so evaluating
    them in order defines them all. Texts are escaped for double quotes."""
    result = _native.objectToBash(_plain(obj))
    if bashVars is not None:
        bashVars.update(result)
        return bashVars
    return result


def objectToHtml(obj, level=0):
    """A value as HTML text."""
    return _native.objectToHtml(_plain(obj))


def blowfishEncrypt(key, cleartext):
    """The hex text of a text encrypted with Blowfish-CBC under a hex key."""
    return _native.blowfishEncrypt(key, cleartext)


def isRegularExpressionPattern(object):  # noqa: A002 - the published name
    """Whether the object is a compiled regular expression."""
    return isinstance(object, _re.Pattern)


def findFiles(directory, prefix="", excludeDir=None, excludeFile=None, includeDir=None,
              includeFile=None, returnDirs=True, returnLinks=True, followLinks=False,
              repository=None):
    """Relative paths below `directory`; patterns (text or compiled) are searched in each
    entry's own name, and the flags are read as the library's forceBool reads them."""
    return _native.findFiles(directory, prefix, excludeDir or None, excludeFile or None,
                             includeDir or None, includeFile or None, returnDirs, returnLinks,
                             followLinks, repository)


def findFilesGenerator(directory, prefix="", excludeDir=None, excludeFile=None, includeDir=None,
                       includeFile=None, returnDirs=True, returnLinks=True, followLinks=False,
                       repository=None):
    """The paths of findFiles, each handed out as the walk finds it."""
    yield from _native.FindFilesIterator(directory, prefix, excludeDir or None,
                                         excludeFile or None, includeDir or None,
                                         includeFile or None, returnDirs, returnLinks,
                                         followLinks, repository)


def removeDirectory(directory):
    """Removes a folder with everything in it."""
    _native.removeDirectory(directory)


def chunk(iterable, size):
    """Groups of `size` consecutive items, taken only as they are asked for."""
    if size < 1:
        raise ValueError("chunk size must be at least 1")
    iterator = iter(iterable)
    while True:
        group = tuple(_itertools.islice(iterator, size))
        if not group:
            return
        yield group
