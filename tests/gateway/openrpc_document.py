"""The gateway's OpenRPC document (gateway/api/openrpc.json) as validators: each method's params object, its
result, its errors and their data, and the notifications' params (python3-jsonschema, draft-07)."""

import json
from pathlib import Path

import jsonschema

PATH = Path(__file__).resolve().parents[2] / "gateway" / "api" / "openrpc.json"
DOCUMENT = json.loads(PATH.read_text())


class Document:
    def __init__(self, document: dict = DOCUMENT):
        self.document = document
        self.methods = {method["name"]: method for method in document["methods"]}
        self.resolver = jsonschema.RefResolver.from_schema(document)
        self.errors = {name: error for name, error in document["components"]["errors"].items()}

    def validator(self, schema: dict):
        return jsonschema.Draft7Validator(schema, resolver=self.resolver)

    def descriptor(self, param: dict) -> dict:
        if "$ref" in param:
            return self.document["components"]["contentDescriptors"][param["$ref"].split("/")[-1]]
        return param

    def params_schema(self, name: str) -> dict:
        """The params object `name` takes: its params by name, no other, and its constraints; or for params by
        position, the list of them, or for a method of one param that repeats ("x-params-repeat"), a list of 1 to
        its maxItems of it."""
        method = self.methods[name]
        params = [self.descriptor(param) for param in method["params"]]
        if method.get("paramStructure") == "by-position":
            required = sum(1 for param in params if param.get("required"))
            repeat = method.get("x-params-repeat")
            if repeat:
                return {"type": "array", "items": params[0]["schema"], "minItems": required,
                        "maxItems": repeat["maxItems"]}
            return {"type": "array", "items": [param["schema"] for param in params], "minItems": required,
                    "maxItems": len(params)}
        schema = {"type": "object", "properties": {param["name"]: param["schema"] for param in params},
                  "required": [param["name"] for param in params if param.get("required")],
                  "additionalProperties": False}
        if "x-params-constraints" in method:
            schema["allOf"] = method["x-params-constraints"]
        return schema

    def params_faults(self, name: str, params: dict) -> list:
        return [error.message for error in self.validator(self.params_schema(name)).iter_errors(params)]

    def error_codes(self, name: str) -> set:
        return {self.errors[ref["$ref"].split("/")[-1]]["code"] for ref in self.methods[name].get("errors", [])}

    def error_data_faults(self, error: dict) -> list:
        table = self.document["x-error-data"]
        key = "status" if error["code"] >= 1000 else str(error["code"])
        if key not in table:
            return [] if "data" not in error else [f"error {error['code']} has data the document does not describe"]
        if "data" not in error:
            return [f"error {error['code']} without its data"]
        return [f"error {error['code']} data: {each.message}"
                for each in self.validator(table[key]).iter_errors(error["data"])]

    def response_faults(self, method: str, response: dict) -> list:
        """What in a response to a call of `method` the document does not describe."""
        if method not in self.methods:
            return []  # a method the gateway does not have: -32601, which its tests check
        if "error" in response:
            error = response["error"]
            faults = self.error_data_faults(error)
            if error["code"] not in self.error_codes(method) | {-32600, -32700}:
                faults.append(f"{method}: error {error['code']} is not among the method's errors")
            return faults
        schema = self.methods[method].get("result")
        if schema is None:
            return [f"{method}: a result for a method that has none"]
        return [f"{method} result: {each.message} at {list(each.absolute_path)}"
                for each in self.validator(schema["schema"]).iter_errors(response["result"])]

    def notification_faults(self, message: dict) -> list:
        method = self.methods.get(message["method"])
        if method is None or not method.get("x-notification"):
            return [f"notification {message['method']} is not in the document"]
        return [f"{message['method']} params: {each.message}"
                for each in self.validator(self.params_schema(message["method"])).iter_errors(
                    message.get("params", {}))]
