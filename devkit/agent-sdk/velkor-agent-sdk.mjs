// velkor-agent-sdk: a small ACP agent of our own on the ACP TypeScript SDK's AgentSideConnection, so
// that the host's file and terminal methods are called as the SDK calls them (its request shapes, its
// terminal handles). It speaks on its standard input and output and ends at the end of its input.
//
// It answers initialize (protocol version 1, no capabilities of note) and session/new (the session
// "sdk-N", N counting from 1). A prompt's text (its "text" blocks joined) is a JSON array of steps, each
// an object with one key naming the call and its parameters:
//   {"readTextFile": {path, line?, limit?}}
//   {"writeTextFile": {path, content}}
//   {"createTerminal": {command, args?, env?, cwd?, outputByteLimit?}}   (env as [{name, value}])
//   {"currentOutput": {}}, {"waitForExit": {}}, {"kill": {}}, {"release": {}}
//                                                on the terminal the last createTerminal made
// The session's id is added to each request. For each step it says, as one agent_message_chunk, the
// JSON of what the call gave and a line break: the result ({"terminalId": ID} for createTerminal,
// null for none), or {"error": {code, message, data?}} when the client refused it. Then it ends the
// turn. A text that is no such array, or a step of another name, fails the prompt with -32602.
import { AgentSideConnection, RequestError, ndJsonStream } from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";

// What a refused call said, as the agent tells it.
function refusal(error) {
  if (error === null || typeof error !== "object") return { error: { message: String(error) } };
  const out = { code: error.code, message: error.message };
  if (error.data !== undefined) out.data = error.data;
  return { error: out };
}

// The steps of a prompt's text; throws the prompt's error when they are not readable.
function stepsOf(prompt) {
  const text = prompt
    .filter((block) => block.type === "text")
    .map((block) => block.text)
    .join("");
  let steps;
  try {
    steps = JSON.parse(text);
  } catch (e) {
    throw RequestError.invalidParams(undefined, `the prompt is not JSON: ${e.message}`);
  }
  if (!Array.isArray(steps)) throw RequestError.invalidParams(undefined, "the prompt is not an array of steps");
  for (const step of steps) {
    const names = step !== null && typeof step === "object" ? Object.keys(step) : [];
    if (names.length !== 1 || !(names[0] in calls))
      throw RequestError.invalidParams(undefined, `no such step: ${JSON.stringify(step)}`);
  }
  return steps;
}

// Each step's call, on the connection, the session and what the steps before it made.
const calls = {
  readTextFile: (turn, params) => turn.conn.readTextFile({ ...params, sessionId: turn.sessionId }),
  writeTextFile: (turn, params) => turn.conn.writeTextFile({ ...params, sessionId: turn.sessionId }),
  createTerminal: async (turn, params) => {
    turn.terminal = await turn.conn.createTerminal({ ...params, sessionId: turn.sessionId });
    return { terminalId: turn.terminal.id };
  },
  currentOutput: (turn) => turn.handle().currentOutput(),
  waitForExit: (turn) => turn.handle().waitForExit(),
  kill: (turn) => turn.handle().kill(),
  release: (turn) => turn.handle().release(),
};

class SdkAgent {
  constructor(conn) {
    this.conn = conn;
    this.sessions = 0;
  }

  async initialize() {
    return { protocolVersion: 1, agentCapabilities: { loadSession: false } };
  }

  async newSession() {
    this.sessions += 1;
    return { sessionId: `sdk-${this.sessions}` };
  }

  async authenticate() {
    return {};
  }

  async prompt(params) {
    const turn = {
      conn: this.conn,
      sessionId: params.sessionId,
      terminal: null,
      handle() {
        if (this.terminal === null) throw RequestError.invalidParams(undefined, "no terminal made yet");
        return this.terminal;
      },
    };
    for (const step of stepsOf(params.prompt)) {
      const [name] = Object.keys(step);
      let said;
      try {
        said = (await calls[name](turn, step[name] ?? {})) ?? null;
      } catch (e) {
        said = refusal(e);
      }
      await this.conn.sessionUpdate({
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `${JSON.stringify(said)}\n` } },
      });
    }
    return { stopReason: "end_turn" };
  }

  async cancel() {}
}

new AgentSideConnection((conn) => new SdkAgent(conn), ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
