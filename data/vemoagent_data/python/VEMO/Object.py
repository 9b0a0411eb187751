"""The common object model under the management library's name, with camel-case aliases of
its class functions."""
from vemocommon import objects as _objects
from vemocommon.objects import *  # noqa: F401,F403
from vemocommon.objects import (OBJECT_CLASSES, decode_ident, get_backend_method_prefix,  # noqa: F401
                                get_foreign_id_attributes, get_ident_attributes,
                                get_possible_class_attributes, mandatory_constructor_args,
                                objects_differ)

for _name in OBJECT_CLASSES:
    globals()[_name] = OBJECT_CLASSES[_name]
del _name, _objects

mandatoryConstructorArgs = mandatory_constructor_args
getIdentAttributes = get_ident_attributes
getForeignIdAttributes = get_foreign_id_attributes
getBackendMethodPrefix = get_backend_method_prefix
getPossibleClassAttributes = get_possible_class_attributes
decodeIdent = decode_ident


def objectsDiffer(obj1, obj2, excludeAttributes=None):
    return objects_differ(obj1, obj2, excludeAttributes)
