/** The rejection value of a failed call as the text the program gave. */
export function errorText(error) {
    if (error instanceof Error)
        return error.message;
    return String(error);
}
